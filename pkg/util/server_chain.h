// Checks the service's certificate chain during the TLS handshake: the chain must lead to one
// of the trusted roots (for server authentication, at the current time) and the leaf must name
// the service in a DNS subject alternative name; the subject's common name never counts.
//
// The anchors are read only, so one TrustAnchors may serve any number of handshakes. The
// system roots are consulted only for a chain that the CA source's certificates do not
// vouch for, and are gathered then, once per process (system_roots.h); all of it runs on the
// caller's thread.
#ifndef TESMOR_PKG_UTIL_SERVER_CHAIN_H_
#define TESMOR_PKG_UTIL_SERVER_CHAIN_H_

#include <string>
#include <vector>

#include <openssl/x509.h>

#include "pkg/util/ip_address.h"  // IsIpAddress: which name check applies
#include "pkg/util/openssl_ptr.h"

namespace tesmor {

/// The trust anchors: the CA source's certificates and, when `system_roots` is set, the
/// process's system roots.
struct TrustAnchors {
  std::vector<X509Ptr> ca_certs;
  std::string ca_source;  // the file the CA certificates were read from, for diagnostics
  bool system_roots = false;
};

/// Which check of VerifyServerChain failed, and where, for a diagnosis beside its message.
struct ChainFinding {
  enum class Check { kNone, kNoCertificate, kPath, kName };
  Check check = Check::kNone;
  std::string reason;  // kPath: OpenSSL's reason, e.g. "unable to get local issuer certificate"
  X509Ptr at;          // kPath: the certificate the path check stopped at, when it named one
  bool system_roots = false;  // kPath: the system roots were tried besides the CA's
};

/// Verifies `chain` (leaf first, as the server sent it; not modified) for `server_name`
/// against `anchors`. Returns false with a description of what is wrong in `err`, e.g.
/// "tls: failed to verify the server's certificate: certificate has expired (valid until
/// 2024-01-01)" or "tls: the server's certificate is not valid for NAME", and, when
/// `finding` is given, which check failed in it.
bool VerifyServerChain(STACK_OF(X509)* chain, const std::string& server_name,
                       const TrustAnchors& anchors, std::string* err,
                       ChainFinding* finding = nullptr);

}  // namespace tesmor

#endif  // TESMOR_PKG_UTIL_SERVER_CHAIN_H_
