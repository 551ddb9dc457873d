#include "pkg/util/certificate.h"

#include <openssl/err.h>

#include "pkg/util/openssl_start.h"

namespace tesmor {

std::string TakeOpenSslError() {
  unsigned long code = ERR_get_error();
  const char* reason = code != 0 ? OpenSslReason(code) : nullptr;
  std::string text = reason != nullptr ? reason : "unknown error";
  ERR_clear_error();
  return text;
}

bool ParseCertificate(std::string_view der, X509Ptr* out, std::string* err) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  X509* cert = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
  if (cert == nullptr) {
    *err = "x509: malformed certificate: " + TakeOpenSslError();
    return false;
  }
  if (p != reinterpret_cast<const unsigned char*>(der.data() + der.size())) {
    X509_free(cert);
    *err = "x509: malformed certificate: trailing data";
    return false;
  }
  *out = X509Ptr(cert, X509Free());
  return true;
}

}  // namespace tesmor
