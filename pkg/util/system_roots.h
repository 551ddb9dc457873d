// The operating system's trusted roots: read from one bundle file and from the certificate
// directories, de-duplicated, parsed, gathered once per process. LoadTrust (tls_config.h) copies
// them and adds the CA source's certificates.
//
// Places (first readable bundle file only; every readable file of every directory):
//   bundle files  SSL_CERT_FILE when non-empty, else the usual Linux bundle paths;
//   directories   SSL_CERT_DIR (colon-separated) when non-empty, else /etc/ssl/certs and
//                 /etc/pki/tls/certs.
#ifndef TESMOR_PKG_UTIL_SYSTEM_ROOTS_H_
#define TESMOR_PKG_UTIL_SYSTEM_ROOTS_H_

#include <string>
#include <vector>

#include "pkg/util/cert_pool.h"

namespace tesmor {

/// Where the roots are looked for.
struct RootPlaces {
  std::vector<std::string> bundle_files;  // tried in order until one can be read
  std::vector<std::string> dirs;          // every one read
};

/// The places for the current environment (SSL_CERT_FILE, SSL_CERT_DIR).
RootPlaces RootPlacesFromEnv();

/// Reads the certificates of `places` into `pool`. Fails (false, `err` set) only when no
/// certificate was found and some bundle file or directory exists but cannot be read; `err`
/// is then the first such error, e.g. "read /x: is a directory". Places that do not exist
/// are passed over; with none, the pool stays empty and no failure occurs.
bool GatherRoots(const RootPlaces& places, CertPool* pool, std::string* err);

/// The process's system roots: GatherRoots over RootPlacesFromEnv(), done on the first call;
/// later calls give the same pool or the same error.
bool SystemRoots(const CertPool** pool, std::string* err);

/// Whether SystemRoots() succeeds, with its error when it does not. Cheap when the first
/// readable bundle file holds a certificate: gathering cannot fail then, so it is left until
/// a server's chain needs the roots.
bool SystemRootsUsable(std::string* err);

}  // namespace tesmor

#endif  // TESMOR_PKG_UTIL_SYSTEM_ROOTS_H_
