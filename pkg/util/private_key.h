// Decoding the client's private key from the DER bytes of its PEM block, whatever the
// block's type word says.
#ifndef TESMOR_PKG_UTIL_PRIVATE_KEY_H_
#define TESMOR_PKG_UTIL_PRIVATE_KEY_H_

#include <memory>
#include <string>
#include <string_view>

#include <openssl/evp.h>

#include "pkg/util/openssl_ptr.h"

namespace tesmor {

/// The key algorithms a client identity may use.
enum class KeyAlgorithm { kRsa, kEcdsa, kEd25519, kOther };

/// The algorithm of `key`; kOther for a null key.
KeyAlgorithm AlgorithmOf(const EVP_PKEY* key);

/// Decodes `der` as a PKCS #1 RSA key, failing that as PKCS #8, failing that as a SEC 1 EC
/// key. On failure returns false and sets `err` to "tls: found unknown private key type in
/// PKCS#8 wrapping" (a PKCS #8 key that is not RSA, ECDSA or Ed25519) or to "tls: failed to
/// parse private key" (none of the three forms; an encrypted key among them).
bool ParsePrivateKey(std::string_view der, EvpPkeyPtr* out, std::string* err);

}  // namespace tesmor

#endif  // TESMOR_PKG_UTIL_PRIVATE_KEY_H_
