// How long a run spends on its trust pool. Goal: gathering the system roots and building the
// pool under 10 ms on a Debian machine whose /etc/ssl/certs holds each root about three times
// (the bundle, *.pem, hash links). SSL_CERT_FILE and SSL_CERT_DIR choose other places.
#include <benchmark/benchmark.h>

#include <string>

#include "pkg/util/cert_pool.h"
#include "pkg/util/certificate.h"
#include "pkg/util/system_roots.h"

namespace tesmor {
namespace {

// Everything a first run does for the system roots: read, de-duplicate, parse.
void BM_GatherSystemRoots(benchmark::State& state) {
  const RootPlaces places = RootPlacesFromEnv();
  size_t count = 0;
  for (auto _ : state) {
    CertPool pool;
    std::string err;
    if (!GatherRoots(places, &pool, &err)) state.SkipWithError(err.c_str());
    count = pool.certs.size();
    benchmark::DoNotOptimize(pool);
  }
  state.counters["certificates"] = static_cast<double>(count);
}
BENCHMARK(BM_GatherSystemRoots)->Unit(benchmark::kMillisecond);

// The floor under the first: parsing each distinct root once, nothing else. On OpenSSL 3.0
// most of it is the public key's decoding, done by d2i_X509 for every certificate.
void BM_ParseDistinctRoots(benchmark::State& state) {
  CertPool system;
  std::string err;
  if (!GatherRoots(RootPlacesFromEnv(), &system, &err)) state.SkipWithError(err.c_str());
  for (auto _ : state) {
    for (const std::string& der : system.ders) {
      X509Ptr cert;
      ParseCertificate(der, &cert, &err);
      benchmark::DoNotOptimize(cert);
    }
  }
  state.counters["certificates"] = static_cast<double>(system.ders.size());
}
BENCHMARK(BM_ParseDistinctRoots)->Unit(benchmark::kMillisecond);

// What follows once the system roots are in: the copy, the CA source added (here one system
// root again, so nothing is parsed), the pool written out as PEM.
void BM_PoolWithCa(benchmark::State& state) {
  CertPool system;
  std::string err;
  if (!GatherRoots(RootPlacesFromEnv(), &system, &err) || system.certs.empty()) {
    state.SkipWithError("no system roots");
    return;
  }
  const std::string ca = PoolPem(CertPool{{system.certs[0]}, {system.ders[0]}, {}});
  for (auto _ : state) {
    CertPool pool = system;
    std::vector<X509Ptr> found;
    AddCertificatesFromPem(&pool, ca, &found);
    std::string pem = PoolPem(pool);
    benchmark::DoNotOptimize(pem);
  }
}
BENCHMARK(BM_PoolWithCa)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tesmor
