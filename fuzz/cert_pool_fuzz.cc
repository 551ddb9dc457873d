// The CA source and the system roots: AddCertificatesFromPem parsing at once (the CA source)
// and on demand (the roots). Checks the pool's bookkeeping in both modes, that a certificate
// accepted parsed is also accepted unparsed and found by its subject there (a chain being
// verified looks its issuers up that way), and that the pool written back out reads the same.
#include <set>

#include <openssl/err.h>

#include "fuzz/check.h"
#include "pkg/util/cert_pool.h"

using namespace tesmor;

namespace {

void CheckPool(const CertPool& pool, size_t count, Parse parse) {
  FUZZ_CHECK(count >= pool.ders.size());
  FUZZ_CHECK(pool.certs.size() == pool.ders.size());
  FUZZ_CHECK(pool.index.size() == pool.ders.size());
  FUZZ_CHECK(pool.by_subject.size() == pool.ders.size());
  for (size_t i = 0; i < pool.ders.size(); ++i) {
    auto it = pool.index.find(pool.ders[i]);
    FUZZ_CHECK(it != pool.index.end() && it->second == i);
    FUZZ_CHECK((pool.certs[i] != nullptr) == (parse == Parse::kNow));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = fuzz::AsText(data, size);
  CertPool now, lazy;
  const size_t n_now = AddCertificatesFromPem(&now, text, Parse::kNow);
  const size_t n_lazy = AddCertificatesFromPem(&lazy, text, Parse::kOnDemand);
  CheckPool(now, n_now, Parse::kNow);
  CheckPool(lazy, n_lazy, Parse::kOnDemand);

  FUZZ_CHECK(n_now <= n_lazy);
  for (const X509Ptr& cert : now.certs) {
    std::vector<X509Ptr> found = CertsWithSubject(lazy, X509_get_subject_name(cert.get()));
    bool seen = false;
    for (const X509Ptr& f : found) seen = seen || X509_cmp(f.get(), cert.get()) == 0;
    FUZZ_CHECK(seen);
    found = CertsWithSubject(now, X509_get_subject_name(cert.get()));
    FUZZ_CHECK(!found.empty());
  }

  CertPool again;
  AddCertificatesFromPem(&again, PoolPem(now), Parse::kNow);
  FUZZ_CHECK(again.ders == now.ders);
  ERR_clear_error();
  return 0;
}
