// A development PKI made with OpenSSL, for trying the client against the stand-in
// (tesmor-stand-in -make-pki DIR [-name HOST]). The layout is a default certificate set, so
// TESMOR_CERT_DIR=DIR works as it is, with the stand-in's pair beside it:
//
//   DIR/cert/root_ca.crt                 the root CA (trusted by the client and the stand-in)
//   DIR/cert/client.crt, client.key      client leaf and its intermediate CA; RSA key, 0600
//   DIR/server/server.crt, server.key    the server certificate for HOST and its key, 0600
//   DIR/server/root_ca.key, inter.crt, inter.key   the CAs' keys (0600), for issuing more
//
// Every key is RSA 2048 and every certificate is valid for ten years from now. Called once
// from the stand-in's main thread.
#ifndef TESMOR_STAND_IN_DEV_PKI_H_
#define TESMOR_STAND_IN_DEV_PKI_H_

#include <string>
#include <vector>

namespace tesmor::standin {

/// Makes the PKI for `host` (a host name or an IP address) under `dir`, creating the
/// directories as needed. Never replaces a file: false with `err` set when one of the files
/// exists already, when `host` is empty or holds a character no host name has, or when a
/// directory or file cannot be made. On success `made` lists the files, in the order above.
bool MakeDevPki(const std::string& dir, const std::string& host, std::vector<std::string>* made,
                std::string* err);

}  // namespace tesmor::standin

#endif  // TESMOR_STAND_IN_DEV_PKI_H_
