// The client's key pair: its certificate chain and private key, built from the certificate
// text and the key text and checked to belong together. Called by GetClientTlsConfig before
// anything else is gathered, so a bad pair is the first failure reported.
#ifndef TESMOR_PKG_UTIL_KEY_PAIR_H_
#define TESMOR_PKG_UTIL_KEY_PAIR_H_

#include <string>
#include <string_view>

namespace tesmor {

struct KeyPair {
  std::string cert_chain_pem;   // every CERTIFICATE block of the certificate text, leaf first
  std::string private_key_pem;  // the key as a PKCS #8 "PRIVATE KEY" block
};

/// Builds the key pair. The checks run in this order and the first that fails sets `err`
/// (a "tls: ..." message, or "x509: ..." for a leaf that does not parse) and returns false:
/// certificate blocks found; a key block found (type "PRIVATE KEY" or ending in
/// " PRIVATE KEY"); the leaf parses; the key decodes; the key is the leaf's.
bool LoadKeyPair(std::string_view cert_pem, std::string_view key_pem, KeyPair* out,
                 std::string* err);

}  // namespace tesmor

#endif  // TESMOR_PKG_UTIL_KEY_PAIR_H_
