// The TCP connection to the service: the name resolved with getaddrinfo (so /etc/hosts and
// the system's resolver order hold), every address tried in turn with a non-blocking
// connect, directly or through the HTTP CONNECT proxy that HTTPS_PROXY names (see proxy.h for
// which addresses go through it). Runs on the program's one thread and blocks until it has a
// socket or a failure.
#ifndef TESMOR_CMD_CLIENT_TRANSPORT_DIAL_H_
#define TESMOR_CMD_CLIENT_TRANSPORT_DIAL_H_

#include <chrono>
#include <string>

namespace tesmor {

using Deadline = std::chrono::steady_clock::time_point;

/// How long connecting, the proxy's tunnel and the TLS handshake may each take.
inline constexpr std::chrono::seconds kConnectTimeout{20};

/// Waits until `fd` is ready for `events` (poll flags) or `deadline` passes. 1 ready, 0 timed
/// out, -1 failed (errno set).
int WaitFd(int fd, short events, Deadline deadline);

/// Connects to `host`:`port`. Returns a connected non-blocking socket and sets `peer` to the
/// service's "ADDRESS:PORT"; or -1 with `err` saying which step failed, against what and why,
/// e.g. "dial 127.0.0.1:6060: connection refused", "resolve db.invalid: name or service not
/// known", "proxy 127.0.0.1:3128 (HTTPS_PROXY) answered 407 Proxy Authentication Required".
/// With several addresses the error is the last one's.
int Dial(const std::string& host, int port, std::string* peer, std::string* err);

}  // namespace tesmor

#endif  // TESMOR_CMD_CLIENT_TRANSPORT_DIAL_H_
