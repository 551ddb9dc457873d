// Standard Base64 (RFC 4648, with padding), and the HTTP Basic credential built on it, which
// the proxy tunnel (Proxy-Authorization) and push's call metadata send. Pure; any thread.
#ifndef TESMOR_PKG_UTIL_BASE64_H_
#define TESMOR_PKG_UTIL_BASE64_H_

#include <string>
#include <string_view>

namespace tesmor {

/// The standard Base64 of `bytes`, padded with '='; never fails.
std::string EncodeBase64(std::string_view bytes);

/// Decodes padded standard Base64 with no blanks in it; false when `text` is not that.
bool DecodeBase64(std::string_view text, std::string* out);

/// "Basic " and the standard Base64 of "username:password"; never fails.
std::string BasicCredential(std::string_view username, std::string_view password);

}  // namespace tesmor

#endif  // TESMOR_PKG_UTIL_BASE64_H_
