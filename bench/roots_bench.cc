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

// Everything a run does for the system roots: read, de-duplicate, index by subject (the
// certificates themselves are parsed only when a chain asks for them).
void BM_GatherSystemRoots(benchmark::State& state) {
  const RootPlaces places = RootPlacesFromEnv();
  size_t count = 0;
  for (auto _ : state) {
    CertPool pool;
    std::string err;
    if (!GatherRoots(places, &pool, &err)) state.SkipWithError(err.c_str());
    count = pool.ders.size();
    benchmark::DoNotOptimize(pool);
  }
  state.counters["certificates"] = static_cast<double>(count);
}
BENCHMARK(BM_GatherSystemRoots)->Unit(benchmark::kMillisecond);

// What parsing every distinct root up front would cost. On OpenSSL 3.0 most of it is the
// public key's decoding, done by d2i_X509 for every certificate.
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

// What a verification costs on top: finding and parsing the roots that a chain names as its
// issuer (here one system root, looked up by its own subject).
void BM_RootsForOneIssuer(benchmark::State& state) {
  CertPool system;
  std::string err;
  X509Ptr probe;
  if (!GatherRoots(RootPlacesFromEnv(), &system, &err) || system.ders.empty() ||
      !ParseCertificate(system.ders[0], &probe, &err)) {
    state.SkipWithError("no system roots");
    return;
  }
  for (auto _ : state) {
    auto found = CertsWithSubject(system, X509_get_subject_name(probe.get()));
    benchmark::DoNotOptimize(found);
  }
}
BENCHMARK(BM_RootsForOneIssuer)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tesmor
