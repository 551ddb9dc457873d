// A call's path, top to bottom. StartCall settles what the call needs before its first
// attempt: when there is no good link it takes the lookups' answers (the addresses, and the
// service config DNS publishes, which it applies), then the call's policy from that config.
// RunAttempts starts attempts until one is under way: StartAttempt queues the request on a
// stream of the link, or first makes a link (Connect: the race through proxy and TLS, then the
// service's HTTP/2 settings), on waitForReady's schedule when the config asks for it. The
// link's thread (link.h) moves bytes between the socket and the session, which puts the
// response's messages together as they arrive. Receive takes them as the caller asks (taking
// the last ready one opens the window for more); when an attempt ends, attempts.h decides
// whether the call is tried again.
#include "cmd/client/transport/channel.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <random>

#include <nghttp2/nghttp2.h>

#include "cmd/client/transport/config/call_policy.h"
#include "cmd/client/transport/config/config_in_use.h"
#include "cmd/client/transport/connect.h"
#include "cmd/client/transport/h2_session.h"
#include "cmd/client/transport/link.h"
#include "cmd/client/transport/link_error.h"
#include "cmd/client/transport/proxy.h"
#include "cmd/client/transport/trace.h"

namespace tesmor {

using Clock = std::chrono::steady_clock;

struct Channel {
  std::unique_ptr<TlsContext> tls;
  ChannelOptions options;
  ProxySetting proxy;
  LinkLock lock;
  std::shared_ptr<Link> link;  // under the lock: null until the first call, and once retired
  bool closed = false;         // under the lock
  // What the last lookups found and the config in use; the program's thread alone uses these.
  std::vector<Address> addresses;  // in the order the load-balancing policy tries them
  bool addresses_fresh = false;    // not yet used by a connection attempt
  LinkError resolve_error;         // when the name has no address
  ConfigInUse config;
  std::string hostname;  // this machine's, for the config's clientHostname
  std::mt19937_64 random{std::random_device{}()};
  int percentage_draw = 0;  // this process's draw for the config's percentage
  size_t rotation = 0;      // round_robin: where the next address list starts
};

namespace {

// In the order a call meets them.
H2Headers RequestHeaders(const Channel& ch, const CallRequest& request);
bool HasUsableLink(Channel* ch);
bool LinkTakesStreams(const Channel& ch);
void ResolveService(Channel* ch, Deadline deadline);
CallPolicy PolicyFor(const Channel& ch, const std::string& path, Clock::time_point start);
bool RunAttempts(Call* call, Deadline first_connect, Status* err);
bool StartAttempt(Call* call, Deadline first_connect, Status* err);
bool Connect(Channel* ch, const H2Headers& headers, const std::shared_ptr<H2Stream>& stream,
             Deadline deadline, LinkError* err);
void TraceCallStarted(const Call& call, const H2Headers& headers);
RetryThrottle* Throttle(Channel* ch);
double Uniform01(Channel* ch);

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
  // The first call, and every call that needs a fresh link, learns the service config anew;
  // that lookup is part of the first connection attempt and its 20 s.
  const bool linked = HasUsableLink(ch);
  const Deadline first_connect = linked ? Deadline::max() : start + kConnectTimeout;
  if (!linked) ResolveService(ch, first_connect);
  if (!ch->config.error.empty()) {
    *err = Status{StatusCode::kUnavailable, ch->config.error};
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
    {
      Locked locked(&ch->lock);
      if (DeadlinePassed(*call, Clock::now())) {
        TraceRetry("the call's deadline passed");
        *err = kDeadlineExceeded;
        ResetH2Stream(l->h2.get(), call->stream.get(), *err);
        Wake(l);
        return Received::kError;
      }
      const StreamRead got = ReadStream(l->h2.get(), call->stream.get(), msg, err);
      // Whoever drives the link sends the window updates (and any reset) that reading queued;
      // what that turn read may be the news this stream waits for.
      if (l->h2->session != nullptr && nghttp2_session_want_write(l->h2->session) != 0) {
        if (!ReaderTurn(l, &locked, call->policy.deadline, /*wait=*/false)) {
          Wake(l);
        } else if (got == StreamRead::kWait) {
          continue;
        }
      }
      if (got == StreamRead::kMessage) {
        call->committed = true;
        TraceMessage(call->stream->id, msg->size());
        return Received::kMessage;
      }
      if (got == StreamRead::kWait) {
        if (ReaderTurn(l, &locked, call->policy.deadline, /*wait=*/true)) continue;
        if (call->policy.deadline == Deadline::max()) {
          ch->lock.changed.wait(locked.held());
        } else {
          ch->lock.changed.wait_until(locked.held(), call->policy.deadline);
        }
        continue;
      }
    }
    // The attempt has ended, OK or not.
    if (TraceOn()) {
      if (err->ok()) {
        TraceCallEnd(call->stream->id, "OK", "trailers");
      } else {
        TraceCallEnd(call->stream->id, StatusText(*err),
                     call->stream->refused ? "refused unprocessed" : "the attempt's end");
      }
    }
    if (!TryAgain(call, err, Throttle(ch), Uniform01(ch))) {
      return err->ok() ? Received::kEnd : Received::kError;
    }
    if (!RunAttempts(call, Deadline::max(), err)) return Received::kError;
  }
}

void CancelCall(Call* call, const Status& status) {
  if (call->link == nullptr || call->stream == nullptr) return;
  Locked locked(&call->channel->lock);
  ResetH2Stream(call->link->h2.get(), call->stream.get(), status);
  Wake(call->link.get());
}

void CloseChannel(Channel* ch) {
  std::shared_ptr<Link> l;
  {
    Locked locked(&ch->lock);
    if (ch->closed) return;
    ch->closed = true;
    l = std::move(ch->link);
  }
  Retire(std::move(l));
}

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

bool HasUsableLink(Channel* ch) {
  Locked locked(&ch->lock);
  return LinkTakesStreams(*ch);
}

// Whether the channel's link can carry a new stream. Under the lock.
bool LinkTakesStreams(const Channel& ch) {
  return ch.link != nullptr && !ch.link->dead && H2SessionUsable(*ch.link->h2);
}

// Takes the lookups' answers by `deadline` (those started before the channel was made, or
// fresh ones), applies the config, and puts the addresses in the order the load-balancing
// policy tries them, for the next connection attempt to take.
void ResolveService(Channel* ch, Deadline deadline) {
  const std::string& host = ch->tls->config.server_name;
  std::shared_ptr<Lookups> l = std::move(ch->options.started);
  if (l == nullptr || l->host != host || l->port != ch->options.port) {
    l = StartLookups(host, ch->options.port);
  }
  const std::optional<std::string> record = FinishConfigLookup(l.get(), deadline);
  TraceConfigDecision(
      TakeServiceConfig(record, ChoiceInputs{ch->hostname, ch->percentage_draw}, &ch->config));
  ch->addresses.clear();
  FinishAddressLookup(l.get(), deadline, &ch->addresses, &ch->resolve_error);
  ch->addresses_fresh = true;
  if (!ch->config.config.has_value()) return;
  OrderAddresses(ch->config.config->lb == LbPolicy::kRoundRobin,
                 ch->config.config->shuffle_address_list, &ch->rotation, &ch->random,
                 &ch->addresses);
}

// The call's policy from the config's entry for its method, traced.
CallPolicy PolicyFor(const Channel& ch, const std::string& path, Clock::time_point start) {
  if (!ch.config.config.has_value()) return CallPolicy();
  const MethodConfig* m = MethodConfigFor(*ch.config.config, path);
  if (m == nullptr) {
    TraceConfigDecision("no method config applies to " + path);
  } else if (TraceOn()) {
    std::string text = "method config for " + path + ":";
    if (m->timeout) text += " timeout " + TraceMs(*m->timeout) + ";";
    if (m->max_request_bytes) text += " maxRequestMessageBytes " + std::to_string(*m->max_request_bytes) + ";";
    if (m->max_response_bytes) text += " maxResponseMessageBytes " + std::to_string(*m->max_response_bytes) + ";";
    if (m->retry) text += " retryPolicy with " + std::to_string(m->retry->max_attempts) + " attempts;";
    if (m->wait_for_ready) text += std::string(" waitForReady ") + (*m->wait_for_ready ? "true;" : "false;");
    TraceConfigDecision(text);
  }
  return PolicyFrom(m, start);
}

// Starts attempts until one is under way (true) or the call has ended (false, its status in
// `err`). `first_connect`: as for StartAttempt.
bool RunAttempts(Call* call, Deadline first_connect, Status* err) {
  for (;;) {
    if (StartAttempt(call, first_connect, err)) return true;
    first_connect = Deadline::max();
    if (err->code == StatusCode::kDeadlineExceeded ||
        !TryAgain(call, err, Throttle(call->channel), Uniform01(call->channel))) {
      return false;
    }
  }
}

// Starts one attempt of the call: a stream on the channel's link, or on a fresh one, which
// must be had by `first_connect` when that is set, otherwise as NextConnectDeadline says.
bool StartAttempt(Call* call, Deadline first_connect, Status* err) {
  Channel* ch = call->channel;
  call->stream = std::make_shared<H2Stream>();
  call->stream->request = call->framed;
  call->stream->reader.limit = call->policy.max_response;
  const H2Headers headers = AttemptHeaders(*call, Clock::now());
  std::shared_ptr<Link> old;
  {
    Locked locked(&ch->lock);
    if (ch->closed) {
      *err = Status{StatusCode::kUnavailable, "the connection is closed"};
      return false;
    }
    std::string why;
    if (LinkTakesStreams(*ch) &&
        StartH2Stream(ch->link->h2.get(), headers, call->stream, &why)) {
      call->link = ch->link;
      Wake(call->link.get());
      TraceCallStarted(*call, headers);
      return true;
    }
    // The link has gone, or the service takes no more streams on it: a fresh one.
    old = std::move(ch->link);
  }
  Retire(std::move(old));
  ConnectSchedule schedule;
  schedule.first = first_connect;
  for (;;) {
    const Deadline deadline = NextConnectDeadline(*call, &schedule, Clock::now(), Uniform01(ch));
    LinkError why;
    if (Connect(ch, headers, call->stream, deadline, &why)) {
      call->link = ch->link;
      TraceCallStarted(*call, headers);
      return true;
    }
    if (!WaitToConnectAgain(*call, schedule, why, err)) return false;
  }
}

// Makes a fresh link with `stream` queued on it, by `deadline` for the whole connection
// attempt (the name's lookup included, and the proxy's), and makes it the channel's.
bool Connect(Channel* ch, const H2Headers& headers, const std::shared_ptr<H2Stream>& stream,
             Deadline deadline, LinkError* err) {
  if (!ch->addresses_fresh) ResolveService(ch, deadline);
  ch->addresses_fresh = false;
  if (ch->addresses.empty()) {
    *err = ch->resolve_error;
    return false;
  }
  const std::string& host = ch->tls->config.server_name;
  const std::string service = host + ":" + std::to_string(ch->options.port);
  std::vector<Address> proxies;
  if (NeedsProxyAddress(ch->proxy, ch->addresses) &&
      !ResolveProxy(ch->proxy, service, deadline, &proxies, err)) {
    return false;
  }
  RaceWinner won;
  if (!ConnectLink(*ch->tls, host, ch->addresses, ch->options.port, ch->proxy, proxies,
                   deadline, &won, err, std::move(ch->options.early))) {
    return false;
  }
  std::shared_ptr<Link> l = OpenLink(&ch->lock, std::move(won), headers, stream, deadline,
                                     service, ch->tls->config.identity.leaf.get(), err);
  if (l == nullptr) return false;
  Locked locked(&ch->lock);
  ch->link = std::move(l);
  return true;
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

RetryThrottle* Throttle(Channel* ch) {
  return ch->config.throttle.has_value() ? &*ch->config.throttle : nullptr;
}

double Uniform01(Channel* ch) { return std::uniform_real_distribution<double>(0, 1)(ch->random); }

}  // namespace

}  // namespace tesmor
