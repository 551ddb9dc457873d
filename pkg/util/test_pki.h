// Keys and certificates made in memory for the unit tests of this directory.
#ifndef TESMOR_PKG_UTIL_TEST_PKI_H_
#define TESMOR_PKG_UTIL_TEST_PKI_H_

#include <string>
#include <string_view>

#include <openssl/evp.h>

namespace tesmor::test_pki {

enum class Kind { kRsa, kEc, kEd25519, kEd448, kX25519 };

/// A key of `kind`, made once per (kind, n) and kept for the test run; n picks another key.
EVP_PKEY* Key(Kind kind, int n = 0);

/// DER of a certificate for `subject`'s public key, subject and issuer both named `cn`,
/// signed by `issuer`; made once per (subject, issuer, cn) and kept.
std::string CertDer(EVP_PKEY* subject, EVP_PKEY* issuer, std::string_view cn);

/// DER of a self-signed certificate for `key`.
std::string SelfSignedDer(EVP_PKEY* key, std::string_view cn = "test");

/// The key in its type's own structure (PKCS #1 for RSA, SEC 1 for EC), DER.
std::string TypeSpecificDer(EVP_PKEY* key);

/// The key as an unencrypted PKCS #8 PrivateKeyInfo, DER.
std::string Pkcs8Der(EVP_PKEY* key);

/// The public key in its type's own structure (PKCS #1 RSAPublicKey for RSA), DER.
std::string PublicDer(EVP_PKEY* key);

/// PEM of the key encrypted with a password: the RSA-specific form with "Proc-Type" and
/// "DEK-Info" headers when `traditional`, else "ENCRYPTED PRIVATE KEY".
std::string EncryptedPem(EVP_PKEY* key, bool traditional);

}  // namespace tesmor::test_pki

#endif  // TESMOR_PKG_UTIL_TEST_PKI_H_
