// How the client starts OpenSSL.
//
// At its first use OpenSSL 3.0 fills a table the client never reads: the legacy table of every
// cipher (the TLS code fetches its ciphers from the provider). StartOpenSsl leaves it out. The
// configuration file (the system's TLS policy) and the legacy digest table (which the chain
// check needs) are loaded as usual. GetClientTlsConfig calls StartOpenSsl before it reads
// anything with OpenSSL (a run that ends on a usage error never starts it).
#ifndef TESMOR_PKG_UTIL_OPENSSL_START_H_
#define TESMOR_PKG_UTIL_OPENSSL_START_H_

namespace tesmor {

/// Starts OpenSSL without the legacy cipher table; call it before any other OpenSSL function,
/// or it changes nothing. Never fails itself: when OpenSSL cannot start, the first use of it
/// reports that, as it would without this call.
void StartOpenSsl();

}  // namespace tesmor

#endif  // TESMOR_PKG_UTIL_OPENSSL_START_H_
