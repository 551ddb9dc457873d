// A call's path, top to bottom: StartCall resolves the name when there is no link yet (and,
// alongside, looks up the service config DNS publishes), settles the call's policy from it,
// and starts an attempt: it finds or makes a link (Connect: race the addresses through proxy
// and TLS, start HTTP/2, wait for the service's settings) and queues the request on a stream
// of its own. The link's thread (Serve) moves bytes between the socket and the HTTP/2
// session. Receive reads the stream's messages as the caller asks for them (each read opens
// the window for more), and tries the call again where the retry policy allows.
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
#include "cmd/client/transport/connect_backoff.h"
#include "cmd/client/transport/dns_txt.h"
#include "cmd/client/transport/grpc_timeout.h"
#include "cmd/client/transport/h2_session.h"
#include "cmd/client/transport/link_error.h"
#include "cmd/client/transport/proxy.h"
#include "ending.h"
#include "pkg/util/cert_refusal.h"

namespace tesmor {

using Clock = std::chrono::steady_clock;

// One connection to the service, its HTTP/2 session and the thread that serves them. The
// session and everything marked so are used under the channel's lock.
struct Link {
  std::unique_ptr<TlsLink> tls;
  H2Session h2;              // under the lock
  bool stop = false;         // under the lock: the thread is asked to end
  bool dead = false;         // under the lock: the connection is gone
  LinkError lost;            // under the lock: why, once dead
  bool closed_by_peer = false;  // under the lock: it ended by the service's close or reset
  int wake = -1;             // an eventfd that wakes the thread
  std::thread thread;
  ~Link() {
    if (wake >= 0) close(wake);
  }
};

struct Channel {
  std::unique_ptr<TlsContext> tls;
  ChannelOptions options;
  ProxySetting proxy;
  std::mutex mu;
  std::condition_variable changed;  // a link's thread took in something, or a link died
  std::shared_ptr<Link> link;       // null until the first call, and after a link was retired
  bool closed = false;
  // What the last resolution found; the program's thread alone uses these.
  std::vector<Address> addresses;   // in the order the load-balancing policy tries them
  bool addresses_fresh = false;     // not yet used by a connection attempt
  LinkError resolve_error;          // when the name has no address
  std::optional<ServiceConfig> config;
  std::string config_error;         // "invalid service config: ..." when it is not valid
  std::optional<RetryThrottle> throttle;
  std::string hostname;             // this machine's, for the config's clientHostname
  std::mt19937_64 random{std::random_device{}()};
  int percentage_draw = 0;          // this process's draw for the config's percentage
  size_t rotation = 0;              // round_robin: where the next address list starts
};

namespace {

// What the link's thread reads before handing it to the session: as much as OpenSSL reads
// ahead from the socket at once (tls_session.cc), many records.
constexpr size_t kReadBuffer = 256 * 1024;
// Output gathered from the session before it is written: small frames go out together.
constexpr size_t kWriteBatch = 64 * 1024;
// How long closing waits for queued bytes (a reset, say) to go out.
constexpr std::chrono::seconds kCloseFlush{1};

void Wake(Link* l) {
  const uint64_t one = 1;
  [[maybe_unused]] ssize_t n = write(l->wake, &one, sizeof one);
}

// Marks the link dead for `why` and ends its open streams with Unavailable. Under the lock.
void Lose(Channel* ch, Link* l, LinkError why, bool by_peer) {
  if (l->dead) return;
  l->dead = true;
  l->lost = std::move(why);
  l->closed_by_peer = by_peer;
  std::string text = Describe(l->lost);
  if (l->h2.got_goaway) text += " (after " + l->h2.goaway_text + ")";
  LoseH2Session(&l->h2, text);
  ch->changed.notify_all();
}

// The link's thread: writes what the session has queued, reads what arrives and hands it to
// the session, and waits in poll for either (or for a wake-up) in between. A write that
// makes no progress for kConnectTimeout loses the link.
void Serve(Channel* ch, Link* l) {
  // Not zeroed: an empty call touches only the first page of it.
  const std::unique_ptr<uint8_t[]> buf(new uint8_t[kReadBuffer]);
  std::string out;
  size_t out_sent = 0;
  TlsWant read_want = POLLIN;
  TlsWant write_want = POLLOUT;
  Clock::time_point write_since = Clock::now();  // when pending output last made progress
  Clock::time_point stop_by = Clock::time_point::max();
  TlsLink* tls = l->tls.get();
  for (;;) {
    {
      std::lock_guard lock(ch->mu);
      if (out_sent == out.size()) {
        out.clear();
        out_sent = 0;
        write_since = Clock::now();
      }
      if (!l->dead) {
        while (out.size() < kWriteBatch) {
          const std::string_view piece = TakeH2Output(&l->h2);
          if (piece.empty()) break;
          out.append(piece);
        }
        if (!l->h2.broken.empty()) {
          Lose(ch, l, LinkError{LinkStage::kConnection, tls->peer, l->h2.broken}, false);
        }
      }
      if (l->stop && stop_by == Clock::time_point::max()) stop_by = Clock::now() + kCloseFlush;
      if (l->dead) return;
      if (l->stop && (out_sent == out.size() || Clock::now() >= stop_by)) return;
    }
    bool progress = false;
    if (out_sent < out.size()) {
      std::string why;
      const ssize_t n = TlsWriteSome(tls, std::string_view(out).substr(out_sent), &write_want, &why);
      if (n < 0) {
        // A service that refuses the client certificate sends its alert and closes; the
        // write that meets the closed connection says less than the alert does.
        std::string alert;
        if (TlsReadSome(tls, buf.get(), kReadBuffer, &read_want, &alert) < 0 && tls->got_alert) {
          why = alert;
        }
        std::lock_guard lock(ch->mu);
        Lose(ch, l, LinkError{LinkStage::kConnection, tls->peer, why},
             tls->peer_closed && !tls->got_alert);
        return;
      }
      if (n > 0) {
        out_sent += static_cast<size_t>(n);
        write_since = Clock::now();
        progress = true;
      }
    }
    // Everything that has arrived goes to the session under one lock and with one wake-up
    // of the reader: a TLS read gives at most one record (16 KiB), and taking the lock and
    // waking the reader for each one cost a context switch per record (110,000 per GiB).
    std::string why;
    size_t got = 0;
    ssize_t n = 0;
    while (got < kReadBuffer &&
           (n = TlsReadSome(tls, buf.get() + got, kReadBuffer - got, &read_want, &why)) > 0) {
      got += static_cast<size_t>(n);
    }
    if (got > 0 || n < 0) {
      std::lock_guard lock(ch->mu);
      if (got > 0) {
        FeedH2(&l->h2, buf.get(), got);
        ch->changed.notify_all();
      }
      if (n < 0) {
        Lose(ch, l, LinkError{LinkStage::kConnection, tls->peer, why},
             tls->peer_closed && !tls->got_alert);
        return;
      }
    }
    if (got > 0) continue;
    if (progress) continue;
    // Nothing to do until the socket or the program has something.
    Clock::time_point wake_by = Clock::time_point::max();
    if (out_sent < out.size()) wake_by = write_since + kConnectTimeout;
    wake_by = std::min(wake_by, stop_by);
    int timeout = -1;
    if (wake_by != Clock::time_point::max()) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(wake_by - Clock::now());
      timeout = static_cast<int>(std::max<int64_t>(left.count(), 0));
    }
    // What has arrived is read: acknowledge it now, before waiting for more (connect.h).
    if (read_want == POLLIN) QuickAck(tls->fd);
    pollfd fds[2] = {{tls->fd, static_cast<short>(read_want | (out_sent < out.size() ? write_want : 0)), 0},
                     {l->wake, POLLIN, 0}};
    if (poll(fds, 2, timeout) < 0 && errno != EINTR) {
      std::lock_guard lock(ch->mu);
      Lose(ch, l, LinkError{LinkStage::kConnection, tls->peer, "poll: " + ErrnoText(errno)}, false);
      return;
    }
    if (fds[1].revents != 0) {
      uint64_t count;
      [[maybe_unused]] ssize_t r = read(l->wake, &count, sizeof count);
    }
    if (out_sent < out.size() && Clock::now() >= write_since + kConnectTimeout &&
        Clock::now() < stop_by) {
      std::lock_guard lock(ch->mu);
      Lose(ch, l,
           LinkError{LinkStage::kConnection, tls->peer,
                     "the service took none of our data for " +
                         std::to_string(kConnectTimeout.count()) + " s"},
           false);
      return;
    }
  }
}

// Ends a link's thread and lets go of the link. Without the lock.
void Retire(Channel* ch, std::shared_ptr<Link> l) {
  if (l == nullptr) return;
  {
    std::lock_guard lock(ch->mu);
    l->stop = true;
  }
  if (l->thread.joinable()) {
    Wake(l.get());
    l->thread.join();
  }
  std::lock_guard lock(ch->mu);
  Lose(ch, l.get(), LinkError{LinkStage::kConnection, l->tls->peer, "the connection is closed"},
       false);
}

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

// Why a link that died before the service's settings arrived could not be had; `leaf` is the
// client certificate.
LinkError WhyNoSettings(const Link& l, X509* leaf) {
  const std::string& first = l.h2.first_bytes;
  if (first.starts_with("HTTP/")) {
    return LinkError{LinkStage::kHttp2, l.tls->peer,
                     "the service at " + l.tls->peer + " answered in HTTP/1, not HTTP/2 (\"" +
                         first.substr(0, first.find('\r')) + "\")"};
  }
  if (l.closed_by_peer && l.h2.received == 0) {
    if (l.tls->certificate_sent) {
      // A gRPC server that does not accept the client certificate closes the connection
      // without an alert as soon as its side of a TLS 1.3 handshake fails. The client holds
      // that certificate, so it can often say why.
      const std::string reason = LikelyRefusalReason(leaf, std::time(nullptr));
      return LinkError{LinkStage::kTls, l.tls->peer,
                       "tls: the service closed the connection right after the handshake; " +
                           (reason.empty() ? std::string("it may have refused the client certificate")
                                           : "it likely refused the client certificate: " + reason)};
    }
    return LinkError{LinkStage::kHttp2, l.tls->peer,
                     "the service at " + l.tls->peer +
                         " closed the connection before starting HTTP/2"};
  }
  return l.lost;
}

// The service config's part for this process: the choice made with this machine's host
// name and this process's draw, validated. Fills ch->config or ch->config_error.
void TakeServiceConfig(Channel* ch, const std::optional<std::string>& text) {
  ch->config.reset();
  ch->config_error.clear();
  if (!text.has_value()) return;
  ServiceConfig config;
  bool found = false;
  if (!ParseServiceConfigRecord(*text, ChoiceInputs{ch->hostname, ch->percentage_draw}, &config,
                                &found, &ch->config_error)) {
    return;
  }
  if (!found) return;
  if (config.throttling.has_value() && !ch->throttle.has_value()) {
    ch->throttle = MakeRetryThrottle(*config.throttling);
  }
  ch->config = std::move(config);
}

// Resolves the service's name and, alongside, asks DNS for the service config published for
// it: the TXT query goes out first, so its answer comes in while getaddrinfo works. Then puts
// the addresses in the order the load-balancing policy tries them.
void ResolveService(Channel* ch, Deadline deadline) {
  const std::string& host = ch->tls->config.server_name;
  TxtLookup txt;
  StartTxtLookup(host, &txt);
  ch->addresses.clear();
  const bool resolved = Resolve(host, ch->options.port, &ch->addresses, &ch->resolve_error);
  TakeServiceConfig(ch, FinishTxtLookup(&txt, deadline));
  ch->addresses_fresh = resolved;
  if (!resolved || !ch->config.has_value()) return;
  if (ch->config->lb == LbPolicy::kRoundRobin) {
    // One call per link: each new link starts at the next address.
    std::rotate(ch->addresses.begin(),
                ch->addresses.begin() + static_cast<long>(ch->rotation++ % ch->addresses.size()),
                ch->addresses.end());
  } else if (ch->config->shuffle_address_list) {
    std::shuffle(ch->addresses.begin(), ch->addresses.end(), ch->random);
  }
}

// Makes a fresh link with `stream` queued on it and waits, by `deadline` for the whole
// attempt, until the service's HTTP/2 settings arrive. Without the lock.
bool Connect(Channel* ch, const H2Headers& headers, const std::shared_ptr<H2Stream>& stream,
             Deadline deadline, LinkError* err) {
  if (!ch->addresses_fresh) ResolveService(ch, deadline);
  ch->addresses_fresh = false;
  if (ch->addresses.empty()) {
    *err = ch->resolve_error;
    return false;
  }
  const std::string& host = ch->tls->config.server_name;
  auto l = std::make_shared<Link>();
  l->tls = ConnectLink(*ch->tls, host, ch->addresses, ch->options.port, ch->proxy, deadline, err);
  if (l->tls == nullptr) return false;
  std::unique_lock lock(ch->mu);
  std::string why;
  l->wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (l->wake < 0 || !StartH2Session(&l->h2, &why) ||
      !StartH2Stream(&l->h2, headers, stream, &why)) {
    *err = LinkError{LinkStage::kHttp2, l->tls->peer, why.empty() ? ErrnoText(errno) : why};
    return false;
  }
  l->thread = std::thread(Serve, ch, l.get());
  ch->changed.wait_until(lock, deadline, [&] { return l->h2.got_settings || l->dead; });
  if (l->h2.got_settings) {
    ch->link = std::move(l);
    return true;
  }
  if (l->dead) {
    *err = WhyNoSettings(*l, ch->tls->config.identity.leaf.get());
  } else {
    *err = LinkError{LinkStage::kDeadline, host + ":" + std::to_string(ch->options.port),
                     "http2: " + l->tls->peer + " sent no HTTP/2 settings"};
  }
  lock.unlock();
  Retire(ch, std::move(l));
  return false;
}

double Uniform01(Channel* ch) { return std::uniform_real_distribution<double>(0, 1)(ch->random); }

const Status kDeadlineExceeded{StatusCode::kDeadlineExceeded, "Deadline Exceeded"};

// Sleeps for `pause`, but not past the call's deadline. False when the deadline came first.
bool PauseWithin(const Call& call, std::chrono::nanoseconds pause) {
  const Deadline wake = Clock::now() + pause;
  std::this_thread::sleep_until(std::min(wake, call.policy.deadline));
  return wake <= call.policy.deadline;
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
  if (m == nullptr) return policy;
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

// Starts one attempt of the call: a stream on the channel's link, or on a fresh one. With
// waitForReady, a failed connection attempt is followed by another on gRPC's connection
// back-off until one works or the deadline passes.
bool StartAttempt(Call* call, Status* err) {
  Channel* ch = call->channel;
  call->stream = std::make_shared<H2Stream>();
  call->stream->request = call->framed;
  call->reader = MessageReader();
  call->reader.limit = call->policy.max_response;
  H2Headers headers = call->headers;
  if (call->policy.deadline != Deadline::max()) {
    headers.emplace_back("grpc-timeout", GrpcTimeoutValue(call->policy.deadline - Clock::now()));
  }
  if (call->retry.attempts > 1) {
    headers.emplace_back("grpc-previous-rpc-attempts", std::to_string(call->retry.attempts - 1));
  }
  std::unique_lock lock(ch->mu);
  if (ch->closed) {
    *err = Status{StatusCode::kUnavailable, "the connection is closed"};
    return false;
  }
  if (ch->link != nullptr && !ch->link->dead && H2SessionUsable(ch->link->h2)) {
    std::string why;
    if (StartH2Stream(&ch->link->h2, headers, call->stream, &why)) {
      call->link = ch->link;
      Wake(call->link.get());
      return true;
    }
  }
  // The link has gone, or the service takes no more streams on it: a fresh one.
  std::shared_ptr<Link> old = std::move(ch->link);
  lock.unlock();
  Retire(ch, std::move(old));
  ConnectBackoff backoff;
  for (;;) {
    const Clock::time_point now = Clock::now();
    const ConnectAttemptTimes times = NextConnectAttempt(&backoff, now, Uniform01(ch));
    Deadline deadline = call->policy.wait_for_ready ? times.connect_deadline : now + kConnectTimeout;
    deadline = std::min(deadline, call->policy.deadline);
    LinkError why;
    if (Connect(ch, headers, call->stream, deadline, &why)) {
      call->link = ch->link;
      return true;
    }
    if (Clock::now() >= call->policy.deadline) {
      *err = kDeadlineExceeded;
      return false;
    }
    *err = Status{StatusCode::kUnavailable, Describe(why)};
    if (!call->policy.wait_for_ready) return false;
    std::this_thread::sleep_until(std::min(times.next_start, call->policy.deadline));
  }
}

// After an attempt that ended with `err`: whether the retry policy tries the call again, and
// if so, the pause taken and the next attempt started. False leaves `err` as the call's end.
bool RetryAfter(Call* call, bool committed, Status* err) {
  Channel* ch = call->channel;
  RetryThrottle* throttle = ch->throttle.has_value() ? &*ch->throttle : nullptr;
  if (!call->policy.retry.has_value()) {
    if (throttle != nullptr) CountCallEnd(err->code, throttle);
    return false;
  }
  std::optional<std::string_view> pushback;
  if (call->stream != nullptr && call->stream->fields.has_retry_pushback) {
    pushback = call->stream->fields.retry_pushback;
  }
  const RetryDecision decision =
      DecideRetry(*call->policy.retry, AttemptEnd{err->code, committed, pushback},
                  Uniform01(ch), &call->retry, throttle);
  if (!decision.retry) return false;
  if (!PauseWithin(*call, decision.pause)) {
    *err = kDeadlineExceeded;
    return false;
  }
  return true;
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
  return ch;
}

bool StartCall(Channel* ch, const CallRequest& request, Call* call, Status* err) {
  const Clock::time_point start = Clock::now();
  call->channel = ch;
  call->committed = false;
  call->retry = RetryState();
  call->headers = RequestHeaders(*ch, request);
  call->framed = FrameMessage(request.message);
  bool linked = false;
  {
    std::lock_guard lock(ch->mu);
    linked = ch->link != nullptr && !ch->link->dead && H2SessionUsable(ch->link->h2);
  }
  // The first call, and every call that needs a fresh link, learns the service config anew.
  if (!linked) ResolveService(ch, start + kConnectTimeout);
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
  for (;;) {
    if (StartAttempt(call, err)) return true;
    if (err->code == StatusCode::kDeadlineExceeded) return false;
    // No connection: the attempt ended before any response header.
    call->stream.reset();
    if (!RetryAfter(call, /*committed=*/false, err)) return false;
  }
}

Received Receive(Call* call, std::string* msg, Status* err) {
  Channel* ch = call->channel;
  for (;;) {
    Link* l = call->link.get();
    std::unique_lock lock(ch->mu);
    const StreamRead got = ReadStream(&l->h2, call->stream.get(), &call->reader, msg, err);
    // The thread sends the window updates (and any reset) that reading queued.
    if (l->h2.session != nullptr && nghttp2_session_want_write(l->h2.session) != 0) Wake(l);
    switch (got) {
      case StreamRead::kMessage:
        call->committed = true;
        return Received::kMessage;
      case StreamRead::kEnd:
        lock.unlock();
        RetryAfter(call, true, err);  // counts the success for the throttle
        *err = Status();
        return Received::kEnd;
      case StreamRead::kError: {
        const bool committed = call->committed || call->stream->got_response_headers;
        lock.unlock();
        if (!RetryAfter(call, committed, err)) return Received::kError;
        Status attempt_err;
        while (!StartAttempt(call, &attempt_err)) {
          call->stream.reset();
          if (attempt_err.code == StatusCode::kDeadlineExceeded ||
              !RetryAfter(call, false, &attempt_err)) {
            *err = attempt_err;
            return Received::kError;
          }
        }
        break;
      }
      case StreamRead::kWait:
        if (call->policy.deadline == Deadline::max()) {
          ch->changed.wait(lock);
        } else if (ch->changed.wait_until(lock, call->policy.deadline) ==
                       std::cv_status::timeout &&
                   Clock::now() >= call->policy.deadline) {
          *err = kDeadlineExceeded;
          ResetH2Stream(&l->h2, call->stream.get(), *err);
          Wake(l);
          return Received::kError;
        }
        break;
    }
  }
}

void CancelCall(Call* call, const Status& status) {
  if (call->link == nullptr || call->stream == nullptr) return;
  std::lock_guard lock(call->channel->mu);
  ResetH2Stream(&call->link->h2, call->stream.get(), status);
  Wake(call->link.get());
}

void CloseChannel(Channel* ch) {
  std::shared_ptr<Link> l;
  {
    std::lock_guard lock(ch->mu);
    if (ch->closed) return;
    ch->closed = true;
    l = std::move(ch->link);
  }
  Retire(ch, std::move(l));
}

}  // namespace tesmor
