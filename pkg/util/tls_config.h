// The client side of the mutual-TLS setup, built from three PEM sources: the client
// certificate chain, the client private key and the CA certificates. Each source is the file
// named by its path, or the matching file of the default certificate set when the path is
// empty. The connection turns the result into gRPC credentials.
#ifndef TESMOR_PKG_UTIL_TLS_CONFIG_H_
#define TESMOR_PKG_UTIL_TLS_CONFIG_H_

#include <memory>
#include <string>
#include <vector>

#include <openssl/x509.h>

namespace tesmor {

struct X509Free {
  void operator()(X509* cert) const { X509_free(cert); }
};
using X509Ptr = std::shared_ptr<X509>;

struct CertPool;

/// A TLS configuration that belongs to the caller. The trusted roots are the system roots
/// and the CA source's certificates together.
struct ClientTlsConfig {
  std::string cert_chain_pem;       // the client chain as CERTIFICATE blocks, leaf first
  std::string private_key_pem;      // the client key re-encoded as a "PRIVATE KEY" (PKCS #8) block
  std::vector<X509Ptr> ca_certs;    // the distinct certificates of the CA source, parsed
  std::string ca_pem;               // the same certificates as CERTIFICATE blocks
  const CertPool* system_roots;     // the system roots, gathered once per process
  std::string server_name;          // ServiceName()
};

/// Builds the configuration from the three paths (each possibly empty). Ends the process with
/// a fatal log for unreadable files, an unusable key pair or unreadable system roots, and
/// aborts with "invalid cert in CA PEM" when the CA source yields no certificate.
ClientTlsConfig GetClientTlsConfig(const std::string& clientCrt, const std::string& clientKey,
                                   const std::string& caCrt);

}  // namespace tesmor

#endif  // TESMOR_PKG_UTIL_TLS_CONFIG_H_
