// Parsing one DER certificate with OpenSSL, for the key pair's leaf and the trust pools.
#ifndef TESMOR_PKG_UTIL_CERTIFICATE_H_
#define TESMOR_PKG_UTIL_CERTIFICATE_H_

#include <string>
#include <string_view>

#include "pkg/util/openssl_ptr.h"

namespace tesmor {

/// Parses `der`, which must hold one X.509 certificate and nothing after it. On failure
/// returns false and sets `err` to "x509: malformed certificate: " and OpenSSL's reason,
/// e.g. "wrong tag".
bool ParseCertificate(std::string_view der, X509Ptr* out, std::string* err);

/// The reason text of the oldest error on OpenSSL's queue ("unknown error" when it is empty);
/// empties the queue.
std::string TakeOpenSslError();

}  // namespace tesmor

#endif  // TESMOR_PKG_UTIL_CERTIFICATE_H_
