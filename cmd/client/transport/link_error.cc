/*
 * Words a LinkError as one line: `stage` picks the prefix and whether `where` appears, and
 * `detail` follows.
 */
#include "cmd/client/transport/link_error.h"

namespace tesmor {

std::string Describe(const LinkError& e) {
  switch (e.stage) {
    case LinkStage::kResolve:
      return "resolve " + e.where + ": " + e.detail;
    case LinkStage::kConnect:
      return "dial " + e.where + ": " + e.detail;
    case LinkStage::kProxy:
      return "proxy " + e.where + ": " + e.detail;
    case LinkStage::kTls:  // the TLS layer words its own findings ("tls: ...", "credentials: ...")
      return e.detail;
    case LinkStage::kHttp2:
      return "http2: " + e.detail;
    case LinkStage::kDeadline:
      return "no connection to " + e.where + " within " +
             std::to_string(kConnectTimeout.count()) + " s (" + e.detail + ")";
    case LinkStage::kConnection:
      return e.detail;
  }
  // Reached only when `stage` holds none of the enumerators; with no default label, a compiler can
  // warn of an unhandled stage.
  return e.detail;
}

}  // namespace tesmor
