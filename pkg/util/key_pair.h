// The client's key pair: its certificate chain and private key, built from the certificate
// text and the key text and checked to belong together. Called by LoadIdentity (tls_config.h),
// before anything else is gathered, so a bad pair is the first failure reported.
#ifndef TESMOR_PKG_UTIL_KEY_PAIR_H_
#define TESMOR_PKG_UTIL_KEY_PAIR_H_

#include <string>
#include <string_view>
#include <vector>

#include "pkg/util/openssl_ptr.h"

namespace tesmor {

/// The parsed pair. Only the leaf is parsed while loading; the rest of the chain is kept as
/// the DER bytes it came in, and is parsed once, when the TLS context is built.
struct KeyPair {
  std::vector<std::string> chain_der;  // every CERTIFICATE block of the certificate text, leaf first
  X509Ptr leaf;                        // chain_der[0], parsed
  std::shared_ptr<EVP_PKEY> key;       // the private key, the leaf's
};

/// Builds the key pair. The checks run in this order and the first that fails sets `err`
/// (a "tls: ..." message, or "x509: ..." for a leaf that does not parse) and returns false:
/// certificate blocks found; a key block found (type "PRIVATE KEY" or ending in
/// " PRIVATE KEY"); the leaf parses; the key decodes; the key is the leaf's.
bool LoadKeyPair(std::string_view cert_pem, std::string_view key_pem, KeyPair* out,
                 std::string* err);

}  // namespace tesmor

#endif  // TESMOR_PKG_UTIL_KEY_PAIR_H_
