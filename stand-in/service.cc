/*
 * Serves the streaming calls by playing scripts and the unary calls with a plain success. A
 * streaming handler gathers request and connection fields into one record line and writes it
 * before the first response. It then takes the next number from its method's counter, picks the
 * script for that number or builds the default, and hands it to Play with a lambda that makes the
 * response messages. Handlers can run at the same time on several threads: the scenario is const
 * and the counters are atomic.
 */
#include "stand-in/service.h"

#include <grpc/grpc_security_constants.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "output.h"
#include "stand-in/default_script.h"
#include "stand-in/record.h"

namespace tesmor::standin {
namespace {

// gRPC hands out metadata as pointer and length, so the value is copied by size. A missing key
// gives nullopt, which RecordLine leaves out; a key sent with an empty value is still recorded.
std::optional<std::string> Metadata(const grpc::ServerContext& ctx, const char* key) {
  const auto& md = ctx.client_metadata();
  auto it = md.find(key);
  if (it == md.end()) return std::nullopt;
  return std::string(it->second.data(), it->second.size());
}

// The client certificate's subject, or its common name when the subject is not given.
std::optional<std::string> PeerSubject(const grpc::ServerContext& ctx) {
  auto auth = ctx.auth_context();
  if (auth == nullptr) return std::nullopt;
  for (const char* name : {GRPC_X509_SUBJECT_PROPERTY_NAME, GRPC_X509_CN_PROPERTY_NAME}) {
    auto values = auth->FindPropertyValues(name);
    if (!values.empty()) return std::string(values[0].data(), values[0].size());
  }
  return std::nullopt;
}

// The fields that every call's record line ends with.
void AppendCallFields(const grpc::ServerContext& ctx, std::vector<RecordField>* fields) {
  fields->emplace_back("api-key", Metadata(ctx, "api-key"));
  fields->emplace_back("authorization", Metadata(ctx, "authorization"));
  grpc::string_ref authority = ctx.ExperimentalGetAuthority();
  fields->emplace_back("authority", authority.empty() ? std::nullopt
                                                      : std::optional<std::string>(std::string(
                                                            authority.data(), authority.size())));
  fields->emplace_back("subject", PeerSubject(ctx));
}

// A negative descriptor means that no recording was asked for.
void Record(int fd, const std::string& line) {
  if (fd >= 0) WriteFd(fd, line);
}

// Sleeps `ms` milliseconds in short slices; false as soon as the call is cancelled.
bool SleepUnlessCancelled(grpc::ServerContext* ctx, int64_t ms) {
  // The deadline is fixed once on the steady clock, so slices that oversleep do not add up and
  // changes of the wall clock have no effect. A wait of 250 ms takes slices of at most 20 ms and a
  // shorter last one; a cancelled call is noticed after about one slice.
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (!ctx->IsCancelled()) {
    auto left = until - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero()) return true;
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(
        left, std::chrono::milliseconds(20)));
  }
  return false;
}

// Plays `script` on the call; `make` turns a send step into a response message.
template <class Response, class Make>
grpc::Status Play(grpc::ServerContext* ctx, const Script& script,
                  grpc::ServerWriter<Response>* writer, Make make) {
  const grpc::Status gone(grpc::StatusCode::CANCELLED, "the call ended early");
  for (const Step& step : script.steps) {
    switch (step.kind) {
      case Step::Kind::kSend:
        // Write returns false once the stream is broken or cancelled, and the remaining steps
        // would then reach nobody.
        if (!writer->Write(make(step))) return gone;
        break;
      case Step::Kind::kSleep:
        if (!SleepUnlessCancelled(ctx, step.ms)) return gone;
        break;
      case Step::Kind::kEndOk:
        return grpc::Status::OK;
      case Step::Kind::kEndStatus:
        return grpc::Status(static_cast<grpc::StatusCode>(step.code), step.text);
      case Step::Kind::kEndCancel:
        // The client sees CANCELLED because of this call; the status returned after it just ends
        // the handler.
        ctx->TryCancel();
        return gone;
      case Step::Kind::kEndExit:
        // Ends the whole process at once, with no server shutdown and no destructors, so calls in
        // progress lose their connection without a status.
        _exit(0);
    }
  }
  // Reached by a script that has no end step, an empty one included.
  return grpc::Status::OK;
}

}  // namespace

StandInService::StandInService(Scenario scenario, int record_fd)
    : scenario_(std::move(scenario)), record_fd_(record_fd) {}

// The unary methods neither write a record line nor advance a counter, so they do not use up a
// script.
grpc::Status StandInService::Commit(grpc::ServerContext*, const CommitRequest* req,
                                    CommitResponse* resp) {
  resp->set_code(0);
  resp->set_msg("Committed image " + req->image() + "\n");
  return grpc::Status::OK;
}

grpc::Status StandInService::Push(grpc::ServerContext*, const PushRequest* req,
                                  PushResponse* resp) {
  resp->set_code(0);
  resp->set_msg("Pushed " + req->image() + "\n");
  return grpc::Status::OK;
}

grpc::Status StandInService::CommitStream(grpc::ServerContext* ctx, const CommitRequest* req,
                                          grpc::ServerWriter<CommitStreamResponse>* writer) {
  std::vector<RecordField> fields = {{"containerId", req->containerid()},
                                     {"image", req->image()}};
  AppendCallFields(*ctx, &fields);
  Record(record_fd_, RecordLine("CommitStream", fields));

  // fetch_add returns the value before the increment: the first call gets 0, and two simultaneous
  // calls get different numbers.
  const size_t call = commit_calls_.fetch_add(1);
  // Declared outside the `if` so that a default script lives until Play has returned.
  Script fallback;
  if (scenario_.commit.empty()) fallback = DefaultCommitScript(req->containerid(), req->image());
  const Script& script =
      scenario_.commit.empty() ? fallback : ScriptForCall(scenario_.commit, call);
  // Runs once for each send step, just before the write, so the text of a large sendn exists only
  // while that step is played.
  return Play(ctx, script, writer, [](const Step& step) {
    CommitStreamResponse r;
    r.set_code(step.code);
    r.set_msg(SendText(step));
    return r;
  });
}

grpc::Status StandInService::PushStream(grpc::ServerContext* ctx, const PushRequest* req,
                                        grpc::ServerWriter<PushStreamResponse>* writer) {
  std::vector<RecordField> fields = {
      {"image", req->image()}, {"username", req->username()}, {"password", req->password()}};
  AppendCallFields(*ctx, &fields);
  Record(record_fd_, RecordLine("PushStream", fields));

  // Counted apart from commits, so a CommitStream call does not move the push scripts on.
  const size_t call = push_calls_.fetch_add(1);
  Script fallback;
  if (scenario_.push.empty()) fallback = DefaultPushScript(req->image());
  const Script& script = scenario_.push.empty() ? fallback : ScriptForCall(scenario_.push, call);
  // A push response gets only the text; the step's code is not sent.
  return Play(ctx, script, writer, [](const Step& step) {
    PushStreamResponse r;
    r.set_msg(SendText(step));
    return r;
  });
}

}  // namespace tesmor::standin
