// A certificate's public fields as the trace words them, from the parsed certificate. Pure;
// any thread.
#ifndef TESMOR_CMD_CLIENT_TRANSPORT_CERT_TEXT_H_
#define TESMOR_CMD_CLIENT_TRANSPORT_CERT_TEXT_H_

#include <string>

#include <openssl/x509.h>

#include "cmd/client/transport/trace.h"

namespace tesmor {

/// The name in RFC 2253 form, e.g. "CN=localhost,O=Example"; empty for nullptr.
std::string NameText(const X509_NAME* name);

/// The end of the certificate's validity as OpenSSL prints it ("Jan  1 00:00:00 2030 GMT");
/// empty for nullptr.
std::string ExpiryText(const X509* cert);

/// The DNS and IP subject alternative names, e.g. "DNS:localhost, IP:127.0.0.1"; "none".
std::string SanText(X509* cert);

/// The start of the certificate's validity, printed as ExpiryText prints the end.
std::string StartText(const X509* cert);

/// Every public field the trace shows of `cert`, the key ids as OpenSSL prints them
/// ("CA:ED:D4:..."). `cert` must not be null.
TraceCertificate CertificateFields(X509* cert);

}  // namespace tesmor

#endif  // TESMOR_CMD_CLIENT_TRANSPORT_CERT_TEXT_H_
