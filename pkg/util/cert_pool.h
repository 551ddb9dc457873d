// A pool of trusted certificates: the system roots, and a copy of them with the CA source's
// certificates added. Each distinct certificate (by its DER bytes) is held once, parsed, in
// the order first added; the bytes are looked up before parsing, so a certificate met again
// (a bundle, its *.pem copy, a hash link) is never parsed twice.
#ifndef TESMOR_PKG_UTIL_CERT_POOL_H_
#define TESMOR_PKG_UTIL_CERT_POOL_H_

#include <cstddef>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "pkg/util/tls_config.h"

namespace tesmor {

struct CertPool {
  std::vector<X509Ptr> certs;                   // in the order first added
  std::vector<std::string> ders;                // ders[i] is the DER of certs[i]
  std::unordered_map<std::string, size_t> index;  // DER -> position
};

/// Adds the certificate `der` unless the pool holds it already. Returns the pool's
/// certificate, or nullptr when `der` does not parse as one X.509 certificate.
X509Ptr AddCertificate(CertPool* pool, std::string der);

/// Adds every "CERTIFICATE" block of `pem` that has no header lines and parses; other blocks
/// and blocks that do not parse are skipped. Returns how many certificates were found, those
/// already in the pool included. When `found` is non-null, each distinct certificate found is
/// appended to it once, in order.
size_t AddCertificatesFromPem(CertPool* pool, std::string_view pem,
                              std::vector<X509Ptr>* found = nullptr);

/// The pool's certificates as "CERTIFICATE" blocks, in order.
std::string PoolPem(const CertPool& pool);

}  // namespace tesmor

#endif  // TESMOR_PKG_UTIL_CERT_POOL_H_
