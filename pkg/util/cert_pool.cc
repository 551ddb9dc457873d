#include "pkg/util/cert_pool.h"

#include <algorithm>

#include "pkg/util/certificate.h"
#include "pkg/util/pem.h"

namespace tesmor {

X509Ptr AddCertificate(CertPool* pool, std::string der) {
  auto it = pool->index.find(der);
  if (it != pool->index.end()) return pool->certs[it->second];
  X509Ptr cert;
  std::string err;
  if (!ParseCertificate(der, &cert, &err)) return nullptr;
  pool->index.emplace(der, pool->certs.size());
  pool->ders.push_back(std::move(der));
  pool->certs.push_back(cert);
  return cert;
}

size_t AddCertificatesFromPem(CertPool* pool, std::string_view pem,
                              std::vector<X509Ptr>* found) {
  size_t count = 0;
  for (PemBlock& block : ScanPem(pem)) {
    if (block.type != "CERTIFICATE" || !block.headers.empty()) continue;
    X509Ptr cert = AddCertificate(pool, std::move(block.bytes));
    if (cert == nullptr) continue;
    ++count;
    if (found != nullptr && std::find(found->begin(), found->end(), cert) == found->end()) {
      found->push_back(cert);
    }
  }
  return count;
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
