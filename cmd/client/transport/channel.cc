// A call's path, top to bottom: StartCall resolves the name when there is no link yet (and,
// alongside, looks up the service config DNS publishes), settles the call's policy from it,
// and starts an attempt: it finds or makes a link (Connect: race the addresses through proxy
// and TLS, start HTTP/2, wait for the service's settings) and queues the request on a stream
// of its own. The link's thread (Serve) moves bytes between the socket and the HTTP/2
// session, which puts the response's messages together as they arrive. Receive takes them as
// the caller asks for them (taking the last ready one opens the window for more), and tries
// the call again where the retry policy allows.
#include "cmd/client/transport/channel.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <condition_variable>
#include <mutex>
#include <random>
#include <thread>

#include <nghttp2/nghttp2.h>

#include "cmd/client/transport/connect.h"
#include "cmd/client/transport/config/connect_backoff.h"
#include "cmd/client/transport/config/grpc_timeout.h"
#include "cmd/client/transport/h2_session.h"
#include "cmd/client/transport/link.h"
#include "cmd/client/transport/link_error.h"
#include "cmd/client/transport/proxy.h"
#include "cmd/client/transport/trace.h"
#include "ending.h"
#include "pkg/util/cert_refusal.h"

namespace tesmor {

using Clock = std::chrono::steady_clock;

struct Channel {
  std::unique_ptr<TlsContext> tls;
  ChannelOptions options;
  ProxySetting proxy;
  LinkLock lock;
  std::shared_ptr<Link> link;       // null until the first call, and after a link was retired
  bool closed = false;
  // What the last resolution found; the program's thread alone uses these.
  std::vector<Address> addresses;   // in the order the load-balancing policy tries them
  bool addresses_fresh = false;     // not yet used by a connection attempt
  LinkError resolve_error;          // when the name has no address
  // The service config in use, as lookups decide it (TakeServiceConfig): `config_settled` once
  // a lookup found a valid config or none; until then `config_error` says why the first
  // lookup's record is not valid, and calls fail with it.
  bool config_settled = false;
  std::optional<ServiceConfig> config;
  std::string config_error;         // "invalid service config: ..." 
  std::optional<RetryThrottle> throttle;
  std::string hostname;             // this machine's, for the config's clientHostname
  std::mt19937_64 random{std::random_device{}()};
  int percentage_draw = 0;          // this process's draw for the config's percentage
  size_t rotation = 0;              // round_robin: where the next address list starts
};

namespace {

H2Headers RequestHeaders(const Channel& ch, const CallRequest& request) {
  H2Headers headers = {
      {":method", "POST"},
      {":scheme", "https"},
      {":path", request.path},
      {":authority", ch.tls->config.server_name},
      {"content-type", "application/grpc"},
      {"te", "trailers"},
      {"user-agent", ch.options.user_agent},
      {"grpc-accept-encoding", "identity,gzip"},
  };
  for (const auto& entry : request.metadata) headers.push_back(entry);
  return headers;
}

// What one lookup's answer does to the service config in use (gRFC A21). A valid record, or
// none, becomes the config in use (the choice made with this machine's host name and this
// process's draw). An invalid record fails calls only while no lookup has settled the config;
// after that the config in use (or the absence of one) stays, so a record that turns invalid
// mid-push does not fail the attempts that follow.
void TakeServiceConfig(Channel* ch, const std::optional<std::string>& text) {
  ServiceConfig config;
  bool found = false;
  std::string error;
  if (text.has_value() &&
      !ParseServiceConfigRecord(*text, ChoiceInputs{ch->hostname, ch->percentage_draw}, &config,
                                &found, &error)) {
    TraceConfigDecision(ch->config_settled
                            ? error + "; the config in use stays"
                            : error + "; calls fail until a lookup finds a valid one or none");
    if (!ch->config_settled) ch->config_error = std::move(error);
    return;
  }
  ch->config_settled = true;
  ch->config_error.clear();
  if (!found) {
    TraceConfigDecision(text.has_value() ? "no choice matches this client: no config"
                                         : "no config");
    ch->config.reset();
    return;
  }
  TraceConfigDecision(std::string("in use: ") + std::to_string(config.methods.size()) +
                      " method config(s), " +
                      (config.lb == LbPolicy::kRoundRobin ? "round_robin" : "pick_first") +
                      (config.throttling.has_value() ? ", retry throttling" : ""));
  if (config.throttling.has_value() && !ch->throttle.has_value()) {
    ch->throttle = MakeRetryThrottle(*config.throttling);
  }
  ch->config = std::move(config);
}

}  // namespace

namespace {

// Resolves the service's name and, alongside, asks DNS for the service config published for
// it, both by `deadline` (or takes the answers of the lookups started before the channel was
// made), applies the config, and puts the addresses in the order the load-balancing policy
// tries them. The result is there for the next connection attempt to take.
void ResolveService(Channel* ch, Deadline deadline) {
  const std::string& host = ch->tls->config.server_name;
  std::shared_ptr<Lookups> l = std::move(ch->options.started);
  if (l == nullptr || l->host != host || l->port != ch->options.port) {
    l = StartLookups(host, ch->options.port);
  }
  TakeServiceConfig(ch, FinishConfigLookup(l.get(), deadline));
  ch->addresses.clear();
  FinishAddressLookup(l.get(), deadline, &ch->addresses, &ch->resolve_error);
  ch->addresses_fresh = true;
  if (!ch->config.has_value()) return;
  OrderAddresses(ch->config->lb == LbPolicy::kRoundRobin, ch->config->shuffle_address_list,
                 &ch->rotation, &ch->random, &ch->addresses);
}

// Makes a fresh link with `stream` queued on it and waits, by `deadline` for the whole
// connection attempt (the name's lookup included), until the service's HTTP/2 settings arrive.
// Without the lock.
bool Connect(Channel* ch, const H2Headers& headers, const std::shared_ptr<H2Stream>& stream,
             Deadline deadline, LinkError* err) {
  if (!ch->addresses_fresh) ResolveService(ch, deadline);
  ch->addresses_fresh = false;
  if (ch->addresses.empty()) {
    *err = ch->resolve_error;
    return false;
  }
  const std::string& host = ch->tls->config.server_name;
  RaceWinner won;
  if (!ConnectLink(*ch->tls, host, ch->addresses, ch->options.port, ch->proxy, deadline, &won,
                   err)) {
    return false;
  }
  const std::string where = host + ":" + std::to_string(ch->options.port);
  ch->link = OpenLink(&ch->lock, std::move(won), headers, stream, deadline, where,
                      ch->tls->config.identity.leaf.get(), err);
  return ch->link != nullptr;
}

// The trace's line for an attempt that went out: names of the headers, never their values.
void TraceCallStarted(const Call& call, const H2Headers& headers) {
  if (!TraceOn()) return;
  std::string path;
  std::vector<std::string> names;
  for (const auto& [name, value] : headers) {
    if (name == ":path") path = value;
    if (!name.starts_with(":")) names.push_back(name);
  }
  TraceCallStart(path, call.link->tls->peer, call.stream->id, names, call.framed.size());
}

double Uniform01(Channel* ch) { return std::uniform_real_distribution<double>(0, 1)(ch->random); }

const Status kDeadlineExceeded{StatusCode::kDeadlineExceeded, "Deadline Exceeded"};

// How many times a call is sent again because the service refused it unprocessed.
constexpr int kMaxRefusedSends = 5;

// Sleeps for `pause`, but not past the call's deadline. False when the deadline came first.
bool PauseWithin(const Call& call, std::chrono::nanoseconds pause) {
  const Deadline wake = Clock::now() + pause;
  std::this_thread::sleep_until(std::min(wake, call.policy.deadline));
  return wake <= call.policy.deadline;
}

// Whether the call's deadline has ended it: it passed, and the stream had not ended before.
// A reader slower than the service thus meets the deadline too.
bool DeadlinePassed(const Call& call) {
  if (call.policy.deadline == Deadline::max()) return false;
  if (call.stream->done && call.stream->ended_at < call.policy.deadline) return false;
  return Clock::now() >= call.policy.deadline;
}

// The call's policy from the service config's entry for its method.
CallPolicy PolicyFor(const Channel& ch, const std::string& path, Clock::time_point start) {
  CallPolicy policy;
  if (!ch.config.has_value()) return policy;
  // "/Service/Method"
  const size_t slash = path.find('/', 1);
  const std::string service = path.substr(1, slash - 1);
  const std::string method = slash == std::string::npos ? "" : path.substr(slash + 1);
  const MethodConfig* m = FindMethodConfig(*ch.config, service, method);
  if (m == nullptr) {
    TraceConfigDecision("no method config applies to " + path);
    return policy;
  }
  if (TraceOn()) {
    std::string text = "method config for " + path + ":";
    if (m->timeout) text += " timeout " + TraceMs(*m->timeout) + ";";
    if (m->max_request_bytes) text += " maxRequestMessageBytes " + std::to_string(*m->max_request_bytes) + ";";
    if (m->max_response_bytes) text += " maxResponseMessageBytes " + std::to_string(*m->max_response_bytes) + ";";
    if (m->retry) text += " retryPolicy with " + std::to_string(m->retry->max_attempts) + " attempts;";
    if (m->wait_for_ready) text += std::string(" waitForReady ") + (*m->wait_for_ready ? "true;" : "false;");
    TraceConfigDecision(text);
  }
  if (m->timeout.has_value()) {
    policy.deadline = start + std::chrono::duration_cast<Clock::duration>(
                                  std::min<std::chrono::nanoseconds>(*m->timeout, kMaxConfigDuration));
  }
  if (m->max_request_bytes.has_value()) policy.max_request = *m->max_request_bytes;
  if (m->max_response_bytes.has_value()) {
    policy.max_response = std::min<size_t>(policy.max_response, *m->max_response_bytes);
  }
  policy.retry = m->retry;
  policy.wait_for_ready = m->wait_for_ready.value_or(false);
  return policy;
}

// Starts one attempt of the call: a stream on the channel's link, or on a fresh one. A fresh
// link must be had by `first_connect` when that is set (the lookup before it counted against
// the same 20 s), otherwise within kConnectTimeout. With waitForReady, a failed connection
// attempt is followed by another on gRPC's connection back-off until one works or the call's
// deadline passes.
bool StartAttempt(Call* call, Deadline first_connect, Status* err) {
  Channel* ch = call->channel;
  call->stream = std::make_shared<H2Stream>();
  call->stream->request = call->framed;
  call->stream->reader.limit = call->policy.max_response;
  H2Headers headers = call->headers;
  if (call->policy.deadline != Deadline::max()) {
    headers.emplace_back("grpc-timeout", GrpcTimeoutValue(call->policy.deadline - Clock::now()));
  }
  if (call->retry.attempts > 1) {
    headers.emplace_back("grpc-previous-rpc-attempts", std::to_string(call->retry.attempts - 1));
  }
  std::unique_lock lock(ch->lock.mu);
  if (ch->closed) {
    *err = Status{StatusCode::kUnavailable, "the connection is closed"};
    return false;
  }
  if (ch->link != nullptr && !ch->link->dead && H2SessionUsable(*ch->link->h2)) {
    std::string why;
    if (StartH2Stream(ch->link->h2.get(), headers, call->stream, &why)) {
      call->link = ch->link;
      Wake(call->link.get());
      TraceCallStarted(*call, headers);
      return true;
    }
  }
  // The link has gone, or the service takes no more streams on it: a fresh one.
  std::shared_ptr<Link> old = std::move(ch->link);
  lock.unlock();
  Retire(std::move(old));
  ConnectBackoff backoff;
  for (;;) {
    const Clock::time_point now = Clock::now();
    const ConnectAttemptTimes times = NextConnectAttempt(&backoff, now, Uniform01(ch));
    Deadline deadline = call->policy.wait_for_ready ? times.connect_deadline : now + kConnectTimeout;
    if (first_connect != Deadline::max()) deadline = std::exchange(first_connect, Deadline::max());
    deadline = std::min(deadline, call->policy.deadline);
    LinkError why;
    if (Connect(ch, headers, call->stream, deadline, &why)) {
      call->link = ch->link;
      TraceCallStarted(*call, headers);
      return true;
    }
    if (Clock::now() >= call->policy.deadline) {
      TraceRetry("the call's deadline passed while connecting");
      *err = kDeadlineExceeded;
      return false;
    }
    *err = Status{StatusCode::kUnavailable, Describe(why)};
    if (!call->policy.wait_for_ready) return false;
    TraceRetry("waitForReady: no connection (" + Describe(why) + "); next attempt in " +
               TraceMs(times.next_start - Clock::now()));
    std::this_thread::sleep_until(std::min(times.next_start, call->policy.deadline));
  }
}

// The retry policy's decision after an attempt that ended with `err` (`stream` was its
// stream, if it had one): true with the pause taken; false leaves `err` as the call's end.
// Every attempt's end is counted for the throttle, retried or not.
bool RetryAfter(Call* call, const H2Stream* stream, bool committed, Status* err) {
  Channel* ch = call->channel;
  RetryThrottle* throttle = ch->throttle.has_value() ? &*ch->throttle : nullptr;
  if (!call->policy.retry.has_value()) {
    if (throttle != nullptr) CountCallEnd(err->code, throttle);
    return false;
  }
  std::optional<std::string_view> pushback;
  if (stream != nullptr && stream->fields.has_retry_pushback) {
    pushback = stream->fields.retry_pushback;
  }
  const RetryDecision decision =
      DecideRetry(*call->policy.retry, AttemptEnd{err->code, committed, pushback},
                  Uniform01(ch), &call->retry, throttle);
  if (!decision.retry) {
    if (!err->ok()) TraceRetry("retry policy: no retry after " + StatusText(*err));
    return false;
  }
  TraceRetry("retry policy: attempt " + std::to_string(call->retry.attempts) + " after " +
             TraceMs(decision.pause) + " (" + StatusText(*err) + ")");
  if (!PauseWithin(*call, decision.pause)) {
    *err = kDeadlineExceeded;
    return false;
  }
  return true;
}

// After an attempt ended with `*err`: whether the call is tried again. The layers that may
// try it again decide here, in this order; a later one sees the attempt only when the ones
// before let it go:
//  1. Transparent resend. The service did not process the request (it refused the stream,
//     or its GOAWAY left it out, before any response header): sent again at once, unseen by
//     the caller and counted by nobody (not the retry policy, not its throttle), on the same
//     link when that still takes streams (REFUSED_STREAM) and on a new one otherwise
//     (GOAWAY); at most kMaxRefusedSends times, never past the deadline. Any other reset is
//     the service's answer: a commit is not sent twice.
//  2. The service config's retry policy (retry.h): counted attempts with back-off and
//     throttling, never once a response has begun.
// Two more lie outside this function: waitForReady only shapes how an attempt gets a
// connection (StartAttempt), and the push command's own attempts sit above the channel.
bool TryAgain(Call* call, Status* err) {
  const std::shared_ptr<H2Stream> stream = std::move(call->stream);
  if (stream != nullptr && stream->refused) {
    if (Clock::now() >= call->policy.deadline) {
      *err = kDeadlineExceeded;
      return false;
    }
    if (call->refused_sends < kMaxRefusedSends) {
      ++call->refused_sends;
      TraceRetry("transparent resend " + std::to_string(call->refused_sends) + " of " +
                 std::to_string(kMaxRefusedSends) + ": the service did not process the call (" +
                 err->message + ")");
      return true;
    }
    *err = Status{StatusCode::kUnavailable,
                  "the service kept refusing the call (" +
                      std::to_string(call->refused_sends + 1) + " times; the last time: " +
                      err->message + ")"};
  }
  const bool committed = call->committed || (stream != nullptr && stream->got_response_headers);
  return RetryAfter(call, stream.get(), committed, err);
}

// Starts attempts until one is under way (true) or the call has ended (false, its status in
// `err`). `first_connect`: as for StartAttempt.
bool RunAttempts(Call* call, Deadline first_connect, Status* err) {
  for (;;) {
    if (StartAttempt(call, first_connect, err)) return true;
    first_connect = Deadline::max();
    if (err->code == StatusCode::kDeadlineExceeded || !TryAgain(call, err)) return false;
  }
}

}  // namespace

void ChannelDeleter::operator()(Channel* channel) const {
  CloseChannel(channel);
  delete channel;
}

ChannelPtr NewChannel(std::unique_ptr<TlsContext> tls, ChannelOptions options) {
  ChannelPtr ch(new Channel);
  ch->tls = std::move(tls);
  ch->options = std::move(options);
  ch->proxy = ProxyFromEnv();
  char name[256] = {0};
  if (gethostname(name, sizeof name - 1) == 0) ch->hostname = name;
  ch->percentage_draw = std::uniform_int_distribution<int>(0, 99)(ch->random);
  // round_robin starts at a random address, as gRPC's pickers do: one-call processes then
  // spread over the addresses instead of all taking the first.
  ch->rotation = std::uniform_int_distribution<size_t>(0, 1 << 20)(ch->random);
  return ch;
}

bool StartCall(Channel* ch, const CallRequest& request, Call* call, Status* err) {
  const Clock::time_point start = Clock::now();
  call->channel = ch;
  call->committed = false;
  call->refused_sends = 0;
  call->retry = RetryState();
  call->headers = RequestHeaders(*ch, request);
  call->framed = FrameMessage(request.message);
  bool linked = false;
  {
    std::lock_guard lock(ch->lock.mu);
    linked = ch->link != nullptr && !ch->link->dead && H2SessionUsable(*ch->link->h2);
  }
  // The first call, and every call that needs a fresh link, learns the service config anew;
  // that lookup is part of the first connection attempt and its 20 s.
  const Deadline first_connect = linked ? Deadline::max() : start + kConnectTimeout;
  if (!linked) ResolveService(ch, first_connect);
  if (!ch->config_error.empty()) {
    *err = Status{StatusCode::kUnavailable, ch->config_error};
    return false;
  }
  call->policy = PolicyFor(*ch, request.path, start);
  if (request.message.size() > call->policy.max_request) {
    *err = Status{StatusCode::kResourceExhausted,
                  "trying to send message larger than max (" +
                      std::to_string(request.message.size()) + " vs. " +
                      std::to_string(call->policy.max_request) + ")"};
    return false;
  }
  return RunAttempts(call, first_connect, err);
}

Received Receive(Call* call, std::string* msg, Status* err) {
  Channel* ch = call->channel;
  for (;;) {
    Link* l = call->link.get();
    std::unique_lock lock(ch->lock.mu);
    if (DeadlinePassed(*call)) {
      TraceRetry("the call's deadline passed");
      *err = kDeadlineExceeded;
      ResetH2Stream(l->h2.get(), call->stream.get(), *err);
      Wake(l);
      return Received::kError;
    }
    const StreamRead got = ReadStream(l->h2.get(), call->stream.get(), msg, err);
    // The thread sends the window updates (and any reset) that reading queued.
    if (l->h2->session != nullptr && nghttp2_session_want_write(l->h2->session) != 0) Wake(l);
    switch (got) {
      case StreamRead::kMessage:
        call->committed = true;
        TraceMessage(call->stream->id, msg->size());
        return Received::kMessage;
      case StreamRead::kEnd:
        lock.unlock();
        TraceCallEnd(call->stream->id, "OK", "trailers");
        RetryAfter(call, call->stream.get(), true, err);  // counts the success for the throttle
        *err = Status();
        return Received::kEnd;
      case StreamRead::kError:
        lock.unlock();
        if (TraceOn()) {
          TraceCallEnd(call->stream->id, StatusText(*err),
                       call->stream->refused ? "refused unprocessed" : "the attempt's end");
        }
        if (!TryAgain(call, err) || !RunAttempts(call, Deadline::max(), err)) {
          return Received::kError;
        }
        break;
      case StreamRead::kWait:
        if (call->policy.deadline == Deadline::max()) {
          ch->lock.changed.wait(lock);
        } else {
          ch->lock.changed.wait_until(lock, call->policy.deadline);
        }
        break;
    }
  }
}

void CancelCall(Call* call, const Status& status) {
  if (call->link == nullptr || call->stream == nullptr) return;
  std::lock_guard lock(call->channel->lock.mu);
  ResetH2Stream(call->link->h2.get(), call->stream.get(), status);
  Wake(call->link.get());
}

void CloseChannel(Channel* ch) {
  std::shared_ptr<Link> l;
  {
    std::lock_guard lock(ch->lock.mu);
    if (ch->closed) return;
    ch->closed = true;
    l = std::move(ch->link);
  }
  Retire(std::move(l));
}

}  // namespace tesmor
