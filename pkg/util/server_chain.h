// Checks the service's certificate after the TLS handshake: the chain must lead to one of the
// trusted roots (for server authentication, at the current time) and the leaf must name the
// service in a DNS subject alternative name; the subject's common name never counts.
#ifndef TESMOR_CMD_CLIENT_SERVER_VERIFIER_H_
#define TESMOR_CMD_CLIENT_SERVER_VERIFIER_H_

#include <memory>
#include <string>
#include <vector>

#include <grpcpp/security/tls_certificate_verifier.h>

#include "pkg/util/tls_config.h"

namespace tesmor {

/// The trust anchors: the CA source's certificates and the system roots (parsed on demand).
struct TrustAnchors {
  std::vector<X509Ptr> ca_certs;
  const CertPool* system_roots = nullptr;
};

/// Verifies `chain_pem` (leaf first, as the server sent it) for `server_name` against
/// `anchors`. Returns false with a description of what is wrong in `err`.
bool VerifyServerChain(const std::string& chain_pem, const std::string& server_name,
                       const TrustAnchors& anchors, std::string* err);

/// The verifier for gRPC's TLS credentials, running VerifyServerChain.
std::shared_ptr<grpc::experimental::CertificateVerifier> NewServerVerifier(
    std::string server_name, TrustAnchors anchors);

}  // namespace tesmor

#endif  // TESMOR_CMD_CLIENT_SERVER_VERIFIER_H_
