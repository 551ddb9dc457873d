// A pool of trusted certificates: the system roots, or the CA source's certificates. Each
// distinct certificate (by its DER bytes) is held once, in the order first added; the bytes
// are looked up before anything else, so a certificate met again (a bundle, its *.pem copy,
// a hash link) costs nothing.
//
// Parsing a certificate is the expensive step (most of it setting up the public key), so a
// pool can hold certificates unparsed: only the outer structure is checked and the subject
// name indexed, and a certificate is parsed when a chain being verified asks for its subject.
#ifndef TESMOR_PKG_UTIL_CERT_POOL_H_
#define TESMOR_PKG_UTIL_CERT_POOL_H_

#include <cstddef>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <openssl/x509.h>

#include "pkg/util/openssl_ptr.h"

namespace tesmor {

struct CertPool {
  std::vector<std::string> ders;                   // in the order first added
  std::vector<X509Ptr> certs;                      // certs[i] parsed from ders[i], or null
  std::unordered_map<std::string, size_t> index;   // DER -> position
  std::unordered_multimap<unsigned long, size_t> by_subject;  // subject name hash -> position
};

enum class Parse { kNow, kOnDemand };

/// Adds the certificate `der` unless the pool holds it already. With Parse::kNow returns the
/// parsed certificate, or nullptr when `der` does not parse as one X.509 certificate; with
/// Parse::kOnDemand returns whether `der` has a certificate's outer structure.
bool AddCertificate(CertPool* pool, std::string der, Parse parse, X509Ptr* parsed = nullptr);

/// Adds every "CERTIFICATE" block of `pem` that has no header lines and parses (or, on demand,
/// looks like a certificate); other blocks are skipped. Returns how many certificates were
/// found, repeats included.
size_t AddCertificatesFromPem(CertPool* pool, std::string_view pem, Parse parse);

/// The pool's certificates whose subject is `name`, parsed; those that fail to parse are left
/// out.
std::vector<X509Ptr> CertsWithSubject(const CertPool& pool, const X509_NAME* name);

/// The pool's certificates as "CERTIFICATE" blocks, in order.
std::string PoolPem(const CertPool& pool);

}  // namespace tesmor

#endif  // TESMOR_PKG_UTIL_CERT_POOL_H_
