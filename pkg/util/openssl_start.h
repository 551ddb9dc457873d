// How the client starts OpenSSL, and how it puts OpenSSL's errors into words.
//
// At its first use OpenSSL 3.0 fills tables the client never reads on a run that succeeds:
// the legacy table of every cipher (the TLS code fetches its ciphers from the provider) and
// the text of every error of every library. StartOpenSsl leaves both out; OpenSslReason loads
// the text the first time an error is put into words, so every message reads as before. The
// configuration file (the system's TLS policy) and the legacy digest table (which the chain
// check needs) are loaded as usual. The connection (and GetClientTlsConfig) calls
// StartOpenSsl before anything is read with OpenSSL (a run that ends on a usage error never
// starts it); OpenSslReason may be called from any thread.
#ifndef TESMOR_PKG_UTIL_OPENSSL_START_H_
#define TESMOR_PKG_UTIL_OPENSSL_START_H_

namespace tesmor {

/// Starts OpenSSL without the legacy cipher table and the error text; call it before any other
/// OpenSSL function, or it changes nothing. Never fails itself: should OpenSSL fail to start,
/// its first use reports that, as it would without this call.
void StartOpenSsl();

/// OpenSSL's reason text for the packed error `code` ("wrong tag"), or nullptr when it has none;
/// the error text tables are loaded on the first call.
const char* OpenSslReason(unsigned long code);

}  // namespace tesmor

#endif  // TESMOR_PKG_UTIL_OPENSSL_START_H_
