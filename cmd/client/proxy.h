// The route to the service through an HTTPS proxy, decided by the program rather than by
// gRPC: HTTPS_PROXY (or https_proxy) names the proxy; NO_PROXY (or no_proxy) exempts the
// connection only through an entry that matches the resolved address (that address, or a
// range holding it); loopback addresses never go through a proxy.
#ifndef TESMOR_CMD_CLIENT_PROXY_H_
#define TESMOR_CMD_CLIENT_PROXY_H_

#include <string>
#include <string_view>

namespace tesmor {

/// Where a channel connects: `target` for gRPC, and the proxy URL ("http://[user:pw@]host:port")
/// to tunnel through, empty for a direct connection.
struct Route {
  std::string target;
  std::string proxy_url;
};

/// The proxy URL for the value of HTTPS_PROXY: a value without a scheme is taken as
/// "http://VALUE". Returns empty for an empty value.
std::string ProxyUrl(std::string_view value);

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
