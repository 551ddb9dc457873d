#include "pkg/util/cert_pool.h"

#include "pkg/util/certificate.h"
#include "pkg/util/pem.h"

namespace tesmor {
namespace {

// Reads one DER tag and length at `*p`; on success `*body` and `*body_len` give the contents
// and `*p` moves past the whole element.
bool ReadElement(const unsigned char** p, const unsigned char* end, unsigned char* tag,
                 const unsigned char** body, size_t* body_len) {
  if (end - *p < 2) return false;
  *tag = *(*p)++;
  size_t len = *(*p)++;
  if (len & 0x80) {
    size_t n = len & 0x7f;
    if (n == 0 || n > 4 || static_cast<size_t>(end - *p) < n) return false;
    len = 0;
    while (n-- > 0) len = (len << 8) | *(*p)++;
  }
  if (static_cast<size_t>(end - *p) < len) return false;
  *body = *p;
  *body_len = len;
  *p += len;
  return true;
}

// Finds the subject name of a DER certificate without parsing the rest: Certificate is
// SEQUENCE { tbsCertificate SEQUENCE { [0] version OPTIONAL, serialNumber, signature,
// issuer, validity, subject, ... }, signatureAlgorithm, signatureValue }.
bool SubjectOf(std::string_view der, std::string_view* subject) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  const unsigned char* end = p + der.size();
  unsigned char tag;
  const unsigned char* body;
  size_t len;
  if (!ReadElement(&p, end, &tag, &body, &len) || tag != 0x30 || p != end) return false;
  const unsigned char* cert_end = body + len;
  p = body;
  if (!ReadElement(&p, cert_end, &tag, &body, &len) || tag != 0x30) return false;
  const unsigned char* tbs_end = body + len;
  p = body;
  if (p < tbs_end && *p == 0xa0 && !ReadElement(&p, tbs_end, &tag, &body, &len)) return false;
  for (int skip = 0; skip < 4; ++skip) {  // serial, signature, issuer, validity
    if (!ReadElement(&p, tbs_end, &tag, &body, &len)) return false;
  }
  const unsigned char* start = p;
  if (!ReadElement(&p, tbs_end, &tag, &body, &len) || tag != 0x30) return false;
  *subject = std::string_view(reinterpret_cast<const char*>(start), p - start);
  return true;
}

bool SubjectHash(std::string_view subject_der, unsigned long* hash) {
  const auto* p = reinterpret_cast<const unsigned char*>(subject_der.data());
  X509_NAME* name = d2i_X509_NAME(nullptr, &p, static_cast<long>(subject_der.size()));
  if (name == nullptr) {
    TakeOpenSslError();
    return false;
  }
  *hash = X509_NAME_hash_ex(name, nullptr, nullptr, nullptr);
  X509_NAME_free(name);
  return true;
}

}  // namespace

bool AddCertificate(CertPool* pool, std::string der, Parse parse, X509Ptr* parsed) {
  auto it = pool->index.find(der);
  if (it != pool->index.end()) {
    size_t i = it->second;
    if (parse == Parse::kNow && pool->certs[i] == nullptr) {
      std::string err;
      if (!ParseCertificate(pool->ders[i], &pool->certs[i], &err)) return false;
    }
    if (parsed != nullptr) *parsed = pool->certs[i];
    return true;
  }
  X509Ptr cert;
  unsigned long hash = 0;
  if (parse == Parse::kNow) {
    std::string err;
    if (!ParseCertificate(der, &cert, &err)) return false;
    hash = X509_NAME_hash_ex(X509_get_subject_name(cert.get()), nullptr, nullptr, nullptr);
  } else {
    std::string_view subject;
    if (!SubjectOf(der, &subject) || !SubjectHash(subject, &hash)) {
      // The quick reader takes strict DER only, and OpenSSL lets a few other encodings pass
      // (a name tagged as a primitive SEQUENCE, for one). Such a certificate is rare, so it is
      // parsed whole just to be indexed under the subject OpenSSL will see when it is used.
      X509Ptr whole;
      std::string err;
      if (!ParseCertificate(der, &whole, &err)) return false;
      hash = X509_NAME_hash_ex(X509_get_subject_name(whole.get()), nullptr, nullptr, nullptr);
    }
  }
  const size_t i = pool->ders.size();
  pool->index.emplace(der, i);
  pool->by_subject.emplace(hash, i);
  pool->ders.push_back(std::move(der));
  pool->certs.push_back(cert);
  if (parsed != nullptr) *parsed = cert;
  return true;
}

size_t AddCertificatesFromPem(CertPool* pool, std::string_view pem, Parse parse) {
  size_t count = 0;
  for (PemBlock& block : ScanPem(pem)) {
    if (block.type != "CERTIFICATE" || !block.headers.empty()) continue;
    if (AddCertificate(pool, std::move(block.bytes), parse)) ++count;
  }
  return count;
}

std::vector<X509Ptr> CertsWithSubject(const CertPool& pool, const X509_NAME* name) {
  std::vector<X509Ptr> found;
  unsigned long hash = X509_NAME_hash_ex(name, nullptr, nullptr, nullptr);
  auto [first, last] = pool.by_subject.equal_range(hash);
  for (auto it = first; it != last; ++it) {
    X509Ptr cert = pool.certs[it->second];
    std::string err;
    if (cert == nullptr && !ParseCertificate(pool.ders[it->second], &cert, &err)) continue;
    if (X509_NAME_cmp(X509_get_subject_name(cert.get()), name) == 0) found.push_back(cert);
  }
  return found;
}

std::string PoolPem(const CertPool& pool) {
  size_t size = 0;
  for (const std::string& der : pool.ders) size += PemSize("CERTIFICATE", der);
  std::string pem;
  pem.reserve(size);
  for (const std::string& der : pool.ders) AppendPem("CERTIFICATE", der, &pem);
  return pem;
}

}  // namespace tesmor
