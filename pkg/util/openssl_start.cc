#include "pkg/util/openssl_start.h"

#include <openssl/err.h>
#include <openssl/ssl.h>

namespace tesmor {
namespace {

// The text of every library that still has a loader of its own (ERR_load_*_strings, deprecated
// since OpenSSL 3.0). The TLS and CRYPTO tables alone are not enough: without ASN.1's,
// "x509: malformed certificate: wrong tag" would end in "unknown error". The libraries that
// came with 3.0 (providers, property queries, encoders and decoders, HTTP, CMP, CRMF, ESS) have
// no loader and stay without text; their errors sit beneath one of the TLS library's, which
// records its own last, and the client words only the last error or the oldest.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
void LoadErrorText() {
  ERR_load_ERR_strings();
  ERR_load_SSL_strings();
  ERR_load_CRYPTO_strings();
  ERR_load_ASN1_strings();
  ERR_load_ASYNC_strings();
  ERR_load_BIO_strings();
  ERR_load_BN_strings();
  ERR_load_BUF_strings();
  ERR_load_CMS_strings();
  ERR_load_COMP_strings();
  ERR_load_CONF_strings();
  ERR_load_CT_strings();
  ERR_load_DH_strings();
  ERR_load_DSA_strings();
  ERR_load_EC_strings();
  ERR_load_ENGINE_strings();
  ERR_load_EVP_strings();
  ERR_load_KDF_strings();
  ERR_load_OBJ_strings();
  ERR_load_OCSP_strings();
  ERR_load_OSSL_STORE_strings();
  ERR_load_PEM_strings();
  ERR_load_PKCS12_strings();
  ERR_load_PKCS7_strings();
  ERR_load_RAND_strings();
  ERR_load_RSA_strings();
  ERR_load_TS_strings();
  ERR_load_UI_strings();
  ERR_load_X509_strings();
  ERR_load_X509V3_strings();
}
#pragma GCC diagnostic pop

}  // namespace

void StartOpenSsl() {
  // Of an empty push's 44 million instructions (callgrind), the legacy cipher table took 2.4
  // million and the error text 1.0 million.
  (void)OPENSSL_init_ssl(OPENSSL_INIT_NO_ADD_ALL_CIPHERS | OPENSSL_INIT_NO_LOAD_SSL_STRINGS |
                             OPENSSL_INIT_NO_LOAD_CRYPTO_STRINGS,
                         nullptr);
}

const char* OpenSslReason(unsigned long code) {
  static const bool loaded = (LoadErrorText(), true);
  (void)loaded;
  return ERR_reason_error_string(code);
}

}  // namespace tesmor
