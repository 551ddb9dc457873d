// The way to the service: its name resolved with getaddrinfo (so /etc/hosts and the system's
// resolver order hold), then connection attempts raced as RFC 8305 describes, each one TCP,
// the HTTP CONNECT tunnel when HTTPS_PROXY says so for that address (see proxy.h), and the
// TLS handshake. The first attempt whose handshake completes wins; the rest are dropped.
//
// Everything runs on the calling thread and waits only in poll, never past the deadline.
#ifndef TESMOR_CMD_CLIENT_TRANSPORT_CONNECT_H_
#define TESMOR_CMD_CLIENT_TRANSPORT_CONNECT_H_

#include <sys/socket.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "cmd/client/transport/link_error.h"
#include "cmd/client/transport/proxy.h"
#include "cmd/client/transport/tls_session.h"

namespace tesmor {

/// A resolved address of the service (or of the proxy).
struct Address {
  sockaddr_storage addr{};
  socklen_t len = 0;
  std::string text;  // numeric, without brackets
  bool v6 = false;
};

/// How long an attempt has to itself before the next one starts beside it.
inline constexpr std::chrono::milliseconds kAttemptDelay{250};

/// Acknowledges what has arrived on the TCP socket `fd` now rather than after the delayed-ACK
/// timer (about 40 ms), and leaves the socket's interactive mode. A relaying proxy (tinyproxy)
/// splits what it relays into small writes and holds each one back until the one before is
/// acknowledged, so every wait for more from such a proxy would otherwise cost that timer.
/// Lasts until the socket next sees the exchange as interactive: call it before each wait.
/// Failures are ignored (the acknowledgement then comes late, nothing worse).
void QuickAck(int fd);

/// "ADDRESS:PORT", the IPv6 address in brackets.
std::string HostPort(const Address& a, int port);

/// Resolves `host` for `port`: its addresses in the resolver's order, duplicates dropped.
/// False with a kResolve error when the name has none.
bool Resolve(const std::string& host, int port, std::vector<Address>* out, LinkError* err);

/// Races attempts to `addresses` (port `port`), the families taken in turn, a new attempt
/// every kAttemptDelay while earlier ones are pending and at once when one fails, all by
/// `deadline`. Returns the winner's TLS link (its socket non-blocking, `peer` set), or null
/// with the error of the last attempt that failed, or a kDeadline error naming what was still
/// under way.
std::unique_ptr<TlsLink> ConnectLink(const TlsContext& tls, const std::string& host,
                                     const std::vector<Address>& addresses, int port,
                                     const ProxySetting& proxy, Deadline deadline,
                                     LinkError* err);

}  // namespace tesmor

#endif  // TESMOR_CMD_CLIENT_TRANSPORT_CONNECT_H_
