// Why a link to the service could not be had or was lost: made where the failure happens
// (which step, against what, the detail), worded once by Describe.
#ifndef TESMOR_CMD_CLIENT_TRANSPORT_LINK_ERROR_H_
#define TESMOR_CMD_CLIENT_TRANSPORT_LINK_ERROR_H_

#include <chrono>
#include <string>

namespace tesmor {

using Deadline = std::chrono::steady_clock::time_point;

/// How long one connection attempt may take, every step included: resolving, connecting
/// (all addresses), the proxy's tunnel, the TLS handshake and the service's HTTP/2 settings.
/// Also how long a write may wait for the service to take our bytes.
inline constexpr std::chrono::seconds kConnectTimeout{20};

enum class LinkStage {
  kResolve,     // where: the host name
  kConnect,     // where: "ADDRESS:PORT"
  kProxy,       // where: "HOST:PORT (VARIABLE)"
  kTls,         // where: "ADDRESS:PORT"; detail: the whole phrase ("tls: ...")
  kHttp2,       // where: "ADDRESS:PORT"
  kDeadline,    // where: the service "HOST:PORT"; detail: what was still under way
  kConnection,  // an established link failed; where: "ADDRESS:PORT"
};

struct LinkError {
  LinkStage stage = LinkStage::kConnection;
  std::string where;
  std::string detail;
};

/// The error's one wording, e.g. "dial 127.0.0.1:6060: connection refused", "resolve
/// db.invalid: name or service not known", "proxy 10.0.0.1:3128 (HTTPS_PROXY): answered 407
/// Proxy Authentication Required", "tls: the service refused the client certificate (alert:
/// certificate required)", "no connection to svc:6060 within 20 s (dial 10.0.0.1:6060: no
/// answer)".
std::string Describe(const LinkError& e);

}  // namespace tesmor

#endif  // TESMOR_CMD_CLIENT_TRANSPORT_LINK_ERROR_H_
