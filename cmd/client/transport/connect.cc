#include "cmd/client/transport/connect.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string_view>
#include <thread>

#include "ending.h"
#include "cmd/client/transport/pump.h"
#include "cmd/client/transport/trace.h"
#include "pkg/util/cert_refusal.h"
#include "pkg/util/text.h"

namespace tesmor {
namespace {

using Clock = std::chrono::steady_clock;

// The longest CONNECT answer read; a proxy's headers are a few hundred bytes.
constexpr size_t kMaxProxyAnswer = 16 * 1024;

// One connection attempt, advanced step by step as its socket becomes ready.
struct Attempt {
  enum class Step { kTcp, kProxySend, kProxyRead, kTls, kHttp2, kDone, kFailed };
  Step step = Step::kTcp;
  std::unique_ptr<TlsLink> link = std::make_unique<TlsLink>();
  std::unique_ptr<H2Session> h2;  // from kHttp2 on
  PumpState pump;                 // from kHttp2 on
  Clock::time_point started = Clock::now();
  bool via_proxy = false;
  std::string request;  // the CONNECT request, from request_sent on
  size_t request_sent = 0;
  std::string answer;   // the proxy's answer as far as it has been read
  short want = POLLOUT;
  LinkError error;
};

struct Race {
  const TlsContext& tls;
  const ProxySetting& proxy;
  std::string proxy_where;  // "HOST:PORT (VARIABLE)"
  int port;
};

void Fail(Attempt* a, LinkStage stage, std::string where, std::string detail) {
  a->step = Attempt::Step::kFailed;
  a->error = LinkError{stage, std::move(where), std::move(detail)};
  if (TraceOn()) {
    TraceAttempt(a->link->peer, "failed: " + Describe(a->error), Clock::now() - a->started);
  }
  a->h2.reset();
  a->link.reset();
}

void Fail(Attempt* a, LinkError error) {
  Fail(a, error.stage, std::move(error.where), std::move(error.detail));
}

// Keep-alive and the bound on unacknowledged data (connect.h). Failures are ignored: the
// connection then lives as the system's defaults say.
void KeepAlive(int fd) {
  int on = 1;
  int idle = static_cast<int>(kKeepAliveIdle.count());
  int interval = static_cast<int>(kKeepAliveInterval.count());
  // With TCP_USER_TIMEOUT set, it decides when unanswered probes end the connection; the
  // count is for a system that ignores it.
  int count = static_cast<int>(kUnacknowledgedTimeout / kKeepAliveInterval);
  unsigned int user_timeout =
      static_cast<unsigned int>(std::chrono::milliseconds(kUnacknowledgedTimeout).count());
  setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof count);
  setsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &user_timeout, sizeof user_timeout);
}

void FailTcp(const Race& r, Attempt* a, int err) {
  if (a->via_proxy) {
    Fail(a, LinkStage::kProxy, r.proxy_where, ErrnoText(err));
  } else {
    Fail(a, LinkStage::kConnect, a->link->peer, ErrnoText(err));
  }
}

void StartTls(const Race& r, Attempt* a) {
  std::string why;
  if (!TlsStart(r.tls, a->link.get(), &why)) {
    Fail(a, LinkStage::kTls, a->link->peer, "tls: " + why);
    return;
  }
  a->step = Attempt::Step::kTls;
  a->want = POLLOUT;  // the ClientHello goes out at once
  TraceAttempt(a->link->peer, a->via_proxy ? "tunnel open, TLS starts" : "connected, TLS starts",
               Clock::now() - a->started);
}

// Starts an attempt at `to` (the service's address, or the proxy's for `via_proxy`).
Attempt Start(const Race& r, const Address& to, bool via_proxy, std::string peer) {
  Attempt a;
  a.via_proxy = via_proxy;
  a.link->peer = std::move(peer);
  TraceDial(a.link->peer, via_proxy ? r.proxy_where : "");
  if (via_proxy) a.request = ConnectRequest(r.proxy.proxy, a.link->peer);
  const int fd = socket(to.addr.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP);
  if (fd < 0) {
    FailTcp(r, &a, errno);
    return a;
  }
  a.link->fd = fd;
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  KeepAlive(fd);
  QuickAck(fd);
  if (connect(fd, reinterpret_cast<const sockaddr*>(&to.addr), to.len) != 0 &&
      errno != EINPROGRESS) {
    FailTcp(r, &a, errno);
  }
  return a;
}

// Reads the proxy's answer up to its blank line and not a byte further: it looks first and
// then takes only what belongs to the answer, so whatever follows stays for TLS. A part
// without the blank line is taken too, or poll would report the same bytes again at once and
// the wait for the rest would spin.
void ReadProxyAnswer(const Race& r, Attempt* a) {
  char buf[kMaxProxyAnswer];
  const int fd = a->link->fd;
  const size_t had = a->answer.size();
  const ssize_t n = recv(fd, buf, sizeof buf - had, MSG_PEEK);
  QuickAck(fd);
  if (n < 0) {
    if (errno != EAGAIN && errno != EINTR) FailTcp(r, a, errno);
    return;
  }
  if (n == 0) {
    Fail(a, LinkStage::kProxy, r.proxy_where,
         "closed the connection without answering the CONNECT request");
    return;
  }
  a->answer.append(buf, static_cast<size_t>(n));
  const size_t end = ConnectAnswerEnd(a->answer, had);
  if (end != std::string::npos) a->answer.resize(end);
  const size_t take = a->answer.size() - had;
  if (recv(fd, buf, take, 0) != static_cast<ssize_t>(take)) {
    FailTcp(r, a, errno);
    return;
  }
  if (end == std::string::npos) {
    if (a->answer.size() == sizeof buf) {
      Fail(a, LinkStage::kProxy, r.proxy_where, "answered with an over-long header");
    }
    return;  // the rest is on its way
  }
  const ConnectAnswer answer = ReadConnectAnswer(a->answer);
  TraceProxyAnswer(r.proxy_where, a->link->peer, answer.status_line, answer.challenge);
  if (!answer.open) {
    Fail(a, LinkStage::kProxy, r.proxy_where, answer.error);
    return;
  }
  StartTls(r, a);
}

// The handshake is done: our HTTP/2 preface and SETTINGS are queued, the service's awaited.
void StartHttp2(Attempt* a) {
  a->h2 = std::make_unique<H2Session>();
  a->h2->peer = a->link->peer;
  std::string why;
  if (!StartH2Session(a->h2.get(), &why)) {
    Fail(a, LinkStage::kHttp2, a->link->peer, why);
    return;
  }
  a->step = Attempt::Step::kHttp2;
  a->want = POLLIN | POLLOUT;
}

// Writes the session's output and feeds it what arrives until the service's SETTINGS are in.
void AdvanceHttp2(const Race& r, Attempt* a) {
  TlsLink* tls = a->link.get();
  PumpState* p = &a->pump;
  if (!p->Pending()) {
    p->out.clear();
    p->out_sent = 0;
    for (std::string_view piece; !(piece = TakeH2Output(a->h2.get())).empty();) {
      p->out.append(piece);
    }
  }
  uint8_t buf[16 * 1024];
  const auto feed = [a](const uint8_t* data, size_t n) { FeedH2(a->h2.get(), data, n); };
  PumpStep step;
  // A full buffer may leave bytes in TLS's own that poll would not report: read on.
  do {
    step = PumpOnce(tls, p, buf, sizeof buf, feed);
  } while (!step.failed && step.read == sizeof buf);
  QuickAck(tls->fd);
  const std::string& why = !a->h2->broken.empty() ? a->h2->broken : step.why;
  if (!why.empty()) {
    Fail(a, WhyNoHttp2(*tls, *a->h2, tls->peer_closed && !tls->got_alert,
                       LinkError{LinkStage::kHttp2, tls->peer, why},
                       r.tls.config.identity.leaf.get()));
    return;
  }
  if (a->h2->got_settings) {
    a->step = Attempt::Step::kDone;
    return;
  }
  a->want = static_cast<short>(p->read_want | (p->Pending() ? POLLOUT : 0));
}

// Takes the attempt as far as its socket allows.
void Advance(const Race& r, Attempt* a) {
  const int fd = a->link->fd;
  switch (a->step) {
    case Attempt::Step::kTcp: {
      int soerr = 0;
      socklen_t len = sizeof soerr;
      getsockopt(fd, SOL_SOCKET, SO_ERROR, &soerr, &len);
      if (soerr != 0) {
        FailTcp(r, a, soerr);
      } else if (a->via_proxy) {
        a->step = Attempt::Step::kProxySend;
        Advance(r, a);
      } else {
        StartTls(r, a);
        Advance(r, a);
      }
      return;
    }
    case Attempt::Step::kProxySend: {
      const std::string_view rest = std::string_view(a->request).substr(a->request_sent);
      const ssize_t n = send(fd, rest.data(), rest.size(), MSG_NOSIGNAL);
      if (n < 0) {
        if (errno != EAGAIN && errno != EINTR) FailTcp(r, a, errno);
        return;
      }
      a->request_sent += static_cast<size_t>(n);
      if (a->request_sent == a->request.size()) {
        a->step = Attempt::Step::kProxyRead;
        a->want = POLLIN;
      }
      return;
    }
    case Attempt::Step::kProxyRead:
      ReadProxyAnswer(r, a);
      if (a->step == Attempt::Step::kTls) Advance(r, a);
      return;
    case Attempt::Step::kTls: {
      std::string why;
      bool alpn = false;
      const int rc = TlsHandshakeStep(r.tls, a->link.get(), &a->want, &alpn, &why);
      QuickAck(fd);
      if (rc < 0) Fail(a, LinkStage::kTls, a->link->peer, why);
      if (rc == 1) {
        if (TraceOn()) TraceTls(TlsTraceInfo(r.tls, *a->link));
        StartHttp2(a);
      }
      return;
    }
    case Attempt::Step::kHttp2:
      AdvanceHttp2(r, a);
      return;
    case Attempt::Step::kDone:
    case Attempt::Step::kFailed:
      return;
  }
}

// What a pending attempt was waiting for, for the deadline's error.
std::string Pending(const Race& r, const Attempt& a) {
  const std::string& peer = a.link->peer;
  switch (a.step) {
    case Attempt::Step::kTcp:
      return a.via_proxy ? "proxy " + r.proxy_where + ": no answer"
                         : "dial " + peer + ": no answer";
    case Attempt::Step::kProxySend:
    case Attempt::Step::kProxyRead:
      return "proxy " + r.proxy_where + ": no answer to the CONNECT request for " + peer;
    case Attempt::Step::kHttp2:
      return "http2: " + peer + " sent no HTTP/2 settings";
    default:
      return "tls: no handshake with " + peer;
  }
}

// Hands the attempt over as the race's winner.
void Win(Attempt* a, RaceWinner* out) {
  TraceAttempt(a->link->peer,
               a->step == Attempt::Step::kDone
                   ? "HTTP/2 settings in: this connection is used"
                   : "handshake done and no rival left: this connection is used",
               Clock::now() - a->started);
  out->tls = std::move(a->link);
  out->h2 = std::move(a->h2);
  out->unsent = a->pump.out.substr(a->pump.out_sent);
  a->step = Attempt::Step::kFailed;
}

}  // namespace

struct EarlyAttempt {
  Attempt attempt;
  std::string trace;  // its lines, kept for the race that takes it
};

void EarlyAttemptDeleter::operator()(EarlyAttempt* early) const { delete early; }

EarlyAttemptPtr StartEarly(const TlsContext& tls, const Address& to, int port,
                           const ProxySetting& proxy) {
  if (!proxy.variable.empty()) return nullptr;
  EarlyAttemptPtr early(new EarlyAttempt);
  TraceCapture capture(&early->trace);
  const Race race{tls, proxy, "", port};
  early->attempt = Start(race, to, /*via_proxy=*/false, HostPort(to, port));
  Attempt& a = early->attempt;
  if (a.step == Attempt::Step::kTcp) {
    pollfd fd{a.link->fd, POLLOUT, 0};
    if (poll(&fd, 1, 0) == 1) Advance(race, &a);
  }
  return early;
}

void QuickAck(int fd) {
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_QUICKACK, &one, sizeof one);
}

LinkError WhyNoHttp2(const TlsLink& tls, const H2Session& h2, bool closed_by_peer,
                     const LinkError& lost, X509* leaf) {
  const std::string& first = h2.first_bytes;
  if (first.starts_with("HTTP/")) {
    return LinkError{LinkStage::kHttp2, tls.peer,
                     "the service at " + tls.peer + " answered in HTTP/1, not HTTP/2 (\"" +
                         first.substr(0, first.find('\r')) + "\")"};
  }
  if (closed_by_peer && h2.received == 0) {
    if (tls.certificate_sent) {
      // A gRPC server that does not accept the client certificate closes the connection
      // without an alert as soon as its side of a TLS 1.3 handshake fails. The client holds
      // that certificate, so it can often say why.
      const std::string reason = LikelyRefusalReason(leaf, std::time(nullptr));
      return LinkError{LinkStage::kTls, tls.peer,
                       "tls: the service closed the connection right after the handshake; " +
                           (reason.empty() ? std::string("it may have refused the client certificate")
                                           : "it likely refused the client certificate: " + reason)};
    }
    return LinkError{LinkStage::kHttp2, tls.peer,
                     "the service at " + tls.peer + " closed the connection before starting HTTP/2"};
  }
  return lost;
}

bool ConnectLink(const TlsContext& tls, const std::string& host,
                 const std::vector<Address>& addresses, int port, const ProxySetting& proxy,
                 const std::vector<Address>& proxies, Deadline deadline, RaceWinner* out,
                 LinkError* err, EarlyAttemptPtr early) {
  Race race{tls, proxy, proxy.proxy.display + " (" + proxy.variable + ")", port};
  const std::vector<const Address*> order = Interleaved(addresses);
  std::vector<Attempt> attempts;
  size_t next = 0;
  Clock::time_point next_start = Clock::now();
  *err = LinkError{LinkStage::kDeadline, host + ":" + std::to_string(port), "nothing tried"};
  if (early != nullptr && !order.empty() && early->attempt.step != Attempt::Step::kFailed &&
      early->attempt.link->peer == HostPort(*order[0], port) &&
      Clock::now() - early->attempt.started <= kEarlyAttemptAge) {
    TraceReplay(early->trace);
    attempts.push_back(std::move(early->attempt));
    next = 1;
    next_start = attempts.back().started + kAttemptDelay;
  }
  early.reset();
  for (;;) {
    const Clock::time_point now = Clock::now();
    size_t pending = 0;
    Attempt* handshaken = nullptr;  // the first one waiting for the service's SETTINGS
    for (Attempt& a : attempts) {
      if (a.step == Attempt::Step::kFailed) continue;
      ++pending;
      if (a.step == Attempt::Step::kHttp2 && handshaken == nullptr) handshaken = &a;
    }
    // An attempt with no rival left goes ahead without waiting for the service's SETTINGS.
    if (handshaken != nullptr && pending == 1 && next == order.size()) {
      Win(handshaken, out);
      return true;
    }
    // A new attempt when it is due, or at once when none is pending.
    if (next < order.size() && (now >= next_start || pending == 0)) {
      const Address& to = *order[next++];
      const std::string peer = HostPort(to, port);
      if (TraceOn() && !proxy.variable.empty()) TraceProxyRoute(ProxyRoute(proxy, to.text));
      if (UsesProxy(proxy, to.text)) {
        if (!proxy.error.empty()) {
          *err = LinkError{LinkStage::kProxy, "(" + proxy.variable + ")", proxy.error};
          return false;
        }
        if (proxies.empty()) {
          *err = LinkError{LinkStage::kProxy, race.proxy_where, "no address"};
          return false;
        }
        attempts.push_back(Start(race, proxies.front(), /*via_proxy=*/true, peer));
      } else {
        attempts.push_back(Start(race, to, /*via_proxy=*/false, peer));
      }
      // The next attempt waits its turn, or none when this one failed at once.
      next_start = attempts.back().step == Attempt::Step::kFailed ? now : now + kAttemptDelay;
      continue;
    }
    if (pending == 0) {
      for (const Attempt& a : attempts) *err = a.error;  // the last one's
      return false;
    }
    if (now >= deadline) {
      for (const Attempt& a : attempts) {
        if (a.step != Attempt::Step::kFailed) {
          err->detail = Pending(race, a);
          break;
        }
      }
      TraceRetry("connection attempt deadline passed: " + Describe(*err));
      return false;
    }
    Clock::time_point wake = deadline;
    if (next < order.size()) wake = std::min(wake, next_start);
    std::vector<pollfd> fds;
    std::vector<Attempt*> polled;
    for (Attempt& a : attempts) {
      if (a.step == Attempt::Step::kFailed) continue;
      fds.push_back(pollfd{a.link->fd, a.want, 0});
      polled.push_back(&a);
    }
    // While the service works out its answer to a ClientHello, the client chain is parsed.
    for (const Attempt* a : polled) {
      if (a->step == Attempt::Step::kTls && a->want == POLLIN) {
        ClientIntermediates(tls);
        break;
      }
    }
    const auto wait = std::chrono::ceil<std::chrono::milliseconds>(wake - now);
    const int rc = poll(fds.data(), fds.size(), static_cast<int>(wait.count()));
    if (rc < 0 && errno != EINTR) {
      *err = LinkError{LinkStage::kConnect, host, "poll: " + ErrnoText(errno)};
      return false;
    }
    for (size_t i = 0; rc > 0 && i < fds.size(); ++i) {
      if (fds[i].revents == 0) continue;
      Attempt* a = polled[i];
      Advance(race, a);
      if (a->step == Attempt::Step::kDone) {
        Win(a, out);
        return true;
      }
      if (a->step == Attempt::Step::kFailed) next_start = Clock::now();  // the next one at once
    }
  }
}

}  // namespace tesmor
