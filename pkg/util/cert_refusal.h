// Why a service would likely refuse the client's certificate, judged from the certificate
// alone. The transport asks when the service closes the connection right after a handshake in
// which the client certificate was sent, so the message can name what to fix instead of a
// guess. Reads the certificate only; safe on any thread for a certificate no one modifies.
#ifndef TESMOR_PKG_UTIL_CERT_REFUSAL_H_
#define TESMOR_PKG_UTIL_CERT_REFUSAL_H_

#include <ctime>
#include <string>

#include <openssl/x509.h>

namespace tesmor {

/// The first of these that holds for `leaf` at `now`, as a phrase without a final period:
///   "the client certificate expired on 2026-01-02"
///   "the client certificate is not valid until 2026-01-02"
///   "the client certificate is not for client authentication (extended key usage)"
///   "the client certificate is not for digital signatures (key usage)"
/// (the extended key usage names neither client authentication nor any purpose; the key usage
/// allows neither signing nor key agreement). A date is the UTC day, followed by " HH:MM UTC" when it lies within a day of `now`. Returns
/// "" when none holds, when `leaf` is null, and for a validity time that cannot be read.
std::string LikelyRefusalReason(X509* leaf, time_t now);

}  // namespace tesmor

#endif  // TESMOR_PKG_UTIL_CERT_REFUSAL_H_
