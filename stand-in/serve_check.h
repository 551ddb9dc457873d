// Why the stand-in cannot serve, told precisely enough to act on: a certificate and key that
// do not belong together are found before gRPC starts; when gRPC then cannot listen, the
// address is tried once more with a plain socket to learn why (in use, a privileged port, not
// this machine's address). Called from the stand-in's main thread.
#ifndef TESMOR_STAND_IN_SERVE_CHECK_H_
#define TESMOR_STAND_IN_SERVE_CHECK_H_

#include <string>
#include <string_view>

namespace tesmor::standin {

/// Checks that `cert_pem` (read from `cert_path`) begins with a PEM certificate, that
/// `key_pem` (from `key_path`) holds an unencrypted PEM private key, and that the key is the
/// certificate's. False with `err` set to what is wrong and what to give instead.
bool CheckServerPair(std::string_view cert_pem, std::string_view key_pem,
                     const std::string& cert_path, const std::string& key_path, std::string* err);

/// Binds a TCP socket to `listen` (ADDR:PORT, ADDR may be a name or a bracketed IPv6 address)
/// as gRPC would and closes it. Returns why that fails, with what to do, e.g. "the address is
/// in use by another program; ...", or "" when the address can be bound.
std::string ListenFailure(const std::string& listen);

}  // namespace tesmor::standin

#endif  // TESMOR_STAND_IN_SERVE_CHECK_H_
