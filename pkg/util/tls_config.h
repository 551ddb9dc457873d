// The client side of the mutual-TLS setup, built from three PEM sources: the client
// certificate chain, the client private key and the CA certificates. Each source is the file
// named by its path, or the matching file of the default certificate set when the path is
// empty. The connection turns the result into its TLS context.
#ifndef TESMOR_PKG_UTIL_TLS_CONFIG_H_
#define TESMOR_PKG_UTIL_TLS_CONFIG_H_

#include <string>

#include "pkg/util/key_pair.h"
#include "pkg/util/server_chain.h"

namespace tesmor {

/// A TLS configuration that belongs to the caller: the client identity, the trusted roots
/// (the system roots and the CA source's certificates together) and the server name.
struct ClientTlsConfig {
  KeyPair identity;         // the client chain and its key
  TrustAnchors trust;       // CA source's certificates, and the process's system roots
  std::string server_name;  // ServiceName()
};

/// The file a certificate source is read from: `path`, or when it is empty the file
/// `relative` (e.g. "cert/client.crt") of the default certificate set, cleaned.
std::string CertSourcePath(const std::string& path, const char* relative);

/// Builds the configuration from the three paths (each possibly empty): LoadIdentity, then
/// LoadTrust. Ends the process with a fatal log for unreadable files, an unusable key pair or
/// unreadable system roots, and aborts with "invalid cert in CA PEM" when the CA source
/// yields no certificate.
ClientTlsConfig GetClientTlsConfig(const std::string& clientCrt, const std::string& clientKey,
                                   const std::string& caCrt);

/// The first half of GetClientTlsConfig: the client identity from the two paths, with its
/// failures. This and LoadTrust need OpenSSL started (StartOpenSsl), as GetClientTlsConfig
/// does first.
KeyPair LoadIdentity(const std::string& clientCrt, const std::string& clientKey);

/// The second half: the trust anchors from the CA path and the system roots, with their
/// failures.
TrustAnchors LoadTrust(const std::string& caCrt);

}  // namespace tesmor

#endif  // TESMOR_PKG_UTIL_TLS_CONFIG_H_
