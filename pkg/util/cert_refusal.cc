#include "pkg/util/cert_refusal.h"

#include <openssl/asn1.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <cstdlib>

namespace tesmor {
namespace {

constexpr time_t kDay = 24 * 60 * 60;

// "2026-01-02", or "2026-01-02 13:45 UTC" when `when` is within a day of `now`; empty when
// `when` cannot be read.
std::string DateText(const ASN1_TIME* when, time_t now) {
  struct tm at = {};
  if (ASN1_TIME_to_tm(when, &at) != 1) return "";
  char text[32];
  std::snprintf(text, sizeof text, "%04d-%02d-%02d", at.tm_year + 1900, at.tm_mon + 1,
                at.tm_mday);
  std::string out = text;
  int day_diff = 0;
  // ASN1_TIME_diff gives the signed distance from `now` to `when` in days and seconds.
  ASN1_TIME* now_time = ASN1_TIME_set(nullptr, now);
  int secs = 0;
  bool near = now_time != nullptr && ASN1_TIME_diff(&day_diff, &secs, now_time, when) == 1 &&
              std::abs(static_cast<long>(day_diff) * kDay + secs) < kDay;
  ASN1_TIME_free(now_time);
  if (near) {
    std::snprintf(text, sizeof text, " %02d:%02d UTC", at.tm_hour, at.tm_min);
    out += text;
  }
  return out;
}

}  // namespace

std::string LikelyRefusalReason(X509* leaf, time_t now) {
  if (leaf == nullptr) return "";
  const ASN1_TIME* not_after = X509_get0_notAfter(leaf);
  const ASN1_TIME* not_before = X509_get0_notBefore(leaf);
  // ASN1_TIME_cmp_time_t: -1 when the time is before `now`, 1 after, 0 equal, -2 unreadable.
  if (ASN1_TIME_cmp_time_t(not_after, now) == -1) {
    std::string date = DateText(not_after, now);
    if (!date.empty()) return "the client certificate expired on " + date;
  }
  if (ASN1_TIME_cmp_time_t(not_before, now) == 1) {
    std::string date = DateText(not_before, now);
    if (!date.empty()) return "the client certificate is not valid until " + date;
  }
  // The purposes a TLS server checks a client certificate for (OpenSSL's "SSL client"
  // purpose): an extended key usage, when present, must name client authentication, and a key
  // usage, when present, must allow signing (or key agreement, for static Diffie-Hellman).
  // "Any purpose" passes: Go's TLS servers accept it, though OpenSSL's do not.
  const uint32_t flags = X509_get_extension_flags(leaf);
  if ((flags & EXFLAG_XKUSAGE) != 0 &&
      (X509_get_extended_key_usage(leaf) & (XKU_SSL_CLIENT | XKU_ANYEKU)) == 0) {
    return "the client certificate is not for client authentication (extended key usage)";
  }
  if ((flags & EXFLAG_KUSAGE) != 0 &&
      (X509_get_key_usage(leaf) & (KU_DIGITAL_SIGNATURE | KU_KEY_AGREEMENT)) == 0) {
    return "the client certificate is not for digital signatures (key usage)";
  }
  return "";
}

}  // namespace tesmor
