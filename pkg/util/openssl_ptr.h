// Owning pointers for the OpenSSL objects the identity and trust code passes around. The
// certificate and key pointers are shared: a parsed certificate sits in a pool and in the
// chains built from it, and the client key in the configuration and the TLS context.
#ifndef TESMOR_PKG_UTIL_OPENSSL_PTR_H_
#define TESMOR_PKG_UTIL_OPENSSL_PTR_H_

#include <memory>

#include <openssl/evp.h>
#include <openssl/x509.h>

namespace tesmor {

struct X509Free {
  void operator()(X509* cert) const { X509_free(cert); }
};
using X509Ptr = std::shared_ptr<X509>;

struct EvpPkeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
using EvpPkeyPtr = std::unique_ptr<EVP_PKEY, EvpPkeyFree>;

}  // namespace tesmor

#endif  // TESMOR_PKG_UTIL_OPENSSL_PTR_H_
