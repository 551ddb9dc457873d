// The way to the service from its resolved addresses: connection attempts raced as RFC 8305
// describes, each one TCP, the HTTP CONNECT tunnel when HTTPS_PROXY says so for that address
// (see proxy.h), the TLS handshake and the start of HTTP/2 (pump.h). The first attempt that is a working HTTP/2 session (the
// service's SETTINGS arrived) wins and the rest are dropped; an attempt whose handshake is done
// but that has no rival left is handed over at once, so the request can go out with our
// preface instead of a round trip later.
//
// Every socket has TCP keep-alive on (first probe after 15 s of silence, then every 15 s, as
// Go's dialer sets it) and TCP_USER_TIMEOUT, so that a service that vanished without a word
// (power lost, a NAT that forgot the connection) ends the connection within
// kUnacknowledgedTimeout, while a service that is there but silent answers the probes from its
// kernel and is waited on. Nothing is sent that the service could object to (no HTTP/2 PING).
//
// The race runs on the calling thread and waits only in poll, never past the deadline. The
// addresses it is given, the service's and the proxy's, were resolved before it (resolve.h),
// within the same deadline.
#ifndef TESMOR_CMD_CLIENT_TRANSPORT_CONNECT_H_
#define TESMOR_CMD_CLIENT_TRANSPORT_CONNECT_H_

#include <openssl/x509.h>
#include <sys/socket.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "cmd/client/transport/h2_session.h"
#include "cmd/client/transport/link_error.h"
#include "cmd/client/transport/proxy.h"
#include "cmd/client/transport/resolve.h"
#include "cmd/client/transport/tls_session.h"

namespace tesmor {

/// How long an attempt has to itself before the next one starts beside it.
inline constexpr std::chrono::milliseconds kAttemptDelay{250};

/// TCP keep-alive: silence before the first probe, and between probes.
inline constexpr std::chrono::seconds kKeepAliveIdle{15};
inline constexpr std::chrono::seconds kKeepAliveInterval{15};
/// How long keep-alive probes or our data may go unacknowledged before the connection ends
/// (TCP_USER_TIMEOUT): a vanished service ends the call after about this much silence.
inline constexpr std::chrono::seconds kUnacknowledgedTimeout{60};

/// Acknowledges what has arrived on the TCP socket `fd` now rather than after the delayed-ACK
/// timer (about 40 ms), and leaves the socket's interactive mode. A relaying proxy (tinyproxy)
/// splits what it relays into small writes and holds each one back until the one before is
/// acknowledged, so every wait for more from such a proxy would otherwise cost that timer.
/// Lasts until the socket next sees the exchange as interactive: call it before each wait.
/// Failures are ignored (the acknowledgement then comes late, nothing worse).
void QuickAck(int fd);

/// A connection that won the race: TLS done and its HTTP/2 session started. `unsent` holds
/// session output the race began to write, to be written first, byte for byte (TLS retries
/// a write with the same bytes). Unless the service's SETTINGS arrived (h2->got_settings), the
/// attempt was the last one left and the caller waits for them.
struct RaceWinner {
  std::unique_ptr<TlsLink> tls;
  std::unique_ptr<H2Session> h2;
  std::string unsent;
};

/// A first attempt begun ahead of its race (StartEarly): its TCP connection and its TLS
/// ClientHello go out while the program reads its certificates, and the service works out
/// its answer meanwhile (an empty push spent 1.3 ms on the certificates before its first byte
/// went out; the service takes about as long to answer). The race that takes it carries on
/// where it stands, and its trace lines are written then.
struct EarlyAttempt;
struct EarlyAttemptDeleter {
  void operator()(EarlyAttempt* early) const;
};
using EarlyAttemptPtr = std::unique_ptr<EarlyAttempt, EarlyAttemptDeleter>;

/// How long an early attempt may wait for its race; an older one is dropped.
inline constexpr std::chrono::seconds kEarlyAttemptAge{1};

/// Starts an attempt at `to` (port `port`), and sends its ClientHello when the connection is
/// up at once; never waits. `tls` must outlive it; the client's identity and trust anchors may
/// be filled in later, before the race takes it. Null when a proxy is set (`proxy`).
EarlyAttemptPtr StartEarly(const TlsContext& tls, const Address& to, int port,
                           const ProxySetting& proxy);

/// Races attempts to `addresses` (port `port`), the families taken in turn, a new attempt
/// every kAttemptDelay while earlier ones are pending and at once when one fails, all by
/// `deadline`; an address that goes through the proxy (proxy.h) is reached through the first of
/// `proxies`, the proxy's addresses (ResolveProxy). `early`, when it was made for the first
/// address, is not older than kEarlyAttemptAge and has not failed, is the first attempt;
/// otherwise it is dropped unseen. True with the winner (its socket non-blocking, `peer`
/// set); false with the error of the last attempt that failed, or a kDeadline error naming
/// what was still under way.
bool ConnectLink(const TlsContext& tls, const std::string& host,
                 const std::vector<Address>& addresses, int port, const ProxySetting& proxy,
                 const std::vector<Address>& proxies, Deadline deadline, RaceWinner* out,
                 LinkError* err, EarlyAttemptPtr early = nullptr);

/// Why a connection whose TLS handshake succeeded never became an HTTP/2 session: an HTTP/1
/// answer, a service that closed it at once (after TLS 1.3, often a refused client
/// certificate: `leaf` is ours, to say why), or else `lost`. `closed_by_peer`: the connection
/// ended by the service's close or reset.
LinkError WhyNoHttp2(const TlsLink& tls, const H2Session& h2, bool closed_by_peer,
                     const LinkError& lost, X509* leaf);

}  // namespace tesmor

#endif  // TESMOR_CMD_CLIENT_TRANSPORT_CONNECT_H_
