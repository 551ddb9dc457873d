// The route to the service through an HTTPS proxy: HTTPS_PROXY (or https_proxy) names the proxy; NO_PROXY (or no_proxy) exempts the
// connection only through an entry that matches the resolved address (that address, or a
// range holding it); loopback addresses never go through a proxy.
#ifndef TESMOR_CMD_CLIENT_TRANSPORT_PROXY_H_
#define TESMOR_CMD_CLIENT_TRANSPORT_PROXY_H_

#include <string>
#include <string_view>

namespace tesmor {

/// An HTTP proxy named by HTTPS_PROXY.
struct Proxy {
  std::string address;        // "host:port" (port 80 when the setting names none)
  std::string host;
  int port = 80;
  std::string display;
  std::string authorization;  // "Basic ..." when the setting holds a user name, else empty
};

/// The proxy setting of the environment.
struct ProxySetting {
  std::string variable;  // the variable that named the proxy ("HTTPS_PROXY" or "https_proxy"),
                         // empty when none did
  Proxy proxy;
  std::string no_proxy;  // NO_PROXY, or no_proxy when that is unset or empty
};

/// Reads the value of HTTPS_PROXY ("[http://][user[:password]@]host[:port]"); false for an
/// empty value. User name and password may be percent-encoded.
bool ParseProxy(std::string_view value, Proxy* out);

/// Whether `address` (numeric IPv4 or IPv6) is exempted by the NO_PROXY list `no_proxy`:
/// an entry equal to the address, a CIDR range that holds it, or "*".
bool NoProxyExempts(std::string_view no_proxy, std::string_view address);

/// Whether `address` (numeric) is a loopback address.
bool IsLoopback(std::string_view address);

/// Reads HTTPS_PROXY (or https_proxy) and NO_PROXY (or no_proxy).
ProxySetting ProxyFromEnv();

/// Whether a connection to `address` (numeric) goes through the proxy: one is set, the
/// address is not loopback and NO_PROXY does not exempt it.
bool UsesProxy(const ProxySetting& setting, std::string_view address);

}  // namespace tesmor

#endif  // TESMOR_CMD_CLIENT_TRANSPORT_PROXY_H_
