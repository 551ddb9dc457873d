// The route to the service through an HTTPS proxy, decided by the program rather than by
// gRPC: HTTPS_PROXY (or https_proxy) names the proxy; NO_PROXY (or no_proxy) exempts the
// connection only through an entry that matches the resolved address (that address, or a
// range holding it); loopback addresses never go through a proxy.
#ifndef TESMOR_CMD_CLIENT_PROXY_H_
#define TESMOR_CMD_CLIENT_PROXY_H_

#include <string>
#include <string_view>

namespace tesmor {

/// An HTTP proxy named by HTTPS_PROXY.
struct Proxy {
  std::string address;        // "host:port" (port 80 when the setting names none)
  std::string authorization;  // "Basic ..." when the setting holds a user name, else empty
};

/// Where a channel connects. Direct: `target` is the service. Through a proxy: `target` is
/// the proxy, and `tunnel_to` is the service's resolved "address:port" to ask it for.
struct Route {
  std::string target;
  std::string tunnel_to;
  std::string proxy_authorization;
};

/// Reads the value of HTTPS_PROXY ("[http://][user[:password]@]host[:port]"); false for an
/// empty value. User name and password may be percent-encoded.
bool ParseProxy(std::string_view value, Proxy* out);

/// Whether `address` (numeric IPv4 or IPv6) is exempted by the NO_PROXY list `no_proxy`:
/// an entry equal to the address, a CIDR range that holds it, or "*".
bool NoProxyExempts(std::string_view no_proxy, std::string_view address);

/// Whether `address` (numeric) is a loopback address.
bool IsLoopback(std::string_view address);

/// The route to host:port from the environment's proxy settings. Without a proxy setting the
/// host is left to gRPC's DNS resolution; with one it is resolved here and the first
/// address is used; when that fails the direct route is returned, so the call reports the
/// resolution failure itself.
Route ChooseRoute(const std::string& host, int port);

}  // namespace tesmor

#endif  // TESMOR_CMD_CLIENT_PROXY_H_
