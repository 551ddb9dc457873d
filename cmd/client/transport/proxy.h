// The route to the service through an HTTP proxy: HTTPS_PROXY (or https_proxy) names the
// proxy; NO_PROXY (or no_proxy) exempts the connection only through an entry that matches the
// resolved address (that address, or a range holding it); loopback addresses never go through
// a proxy. The channel reads the setting once, when it is made; the connection race sends the
// CONNECT request and reads the answer with the functions here. All of it is pure but
// ProxyFromEnv, and runs on any thread.
//
// The setting's user name and password go into the Basic authorization alone: no text of
// this module, error or display, ever holds anything that stood before an '@' of the value.
#ifndef TESMOR_CMD_CLIENT_TRANSPORT_PROXY_H_
#define TESMOR_CMD_CLIENT_TRANSPORT_PROXY_H_

#include <string>
#include <string_view>

namespace tesmor {

/// An HTTP proxy named by HTTPS_PROXY.
struct Proxy {
  std::string host;           // name or numeric address, IPv6 without brackets
  int port = 80;              // 80 when the setting names none
  std::string authorization;  // "Basic ..." when the setting holds user info, else empty
  std::string display;        // "host:port" (IPv6 in brackets) for messages; never user info
};

/// The proxy setting of the environment.
struct ProxySetting {
  std::string variable;  // the variable that named a proxy ("HTTPS_PROXY" or "https_proxy"),
                         // empty when none did
  Proxy proxy;           // when `error` is empty
  std::string error;     // why the variable's value is not a proxy URL, e.g. "the port
                         // is not a number from 1 to 65535"
  std::string no_proxy;  // NO_PROXY, or no_proxy when that is unset or empty
};

/// Reads a value of HTTPS_PROXY, "[http://][user[:password]@]host[:port][/...]": the scheme
/// may be left out, and "http" is the only one taken; user name and password may be
/// percent-encoded, and the user info runs up to the value's last '@', so that a password
/// holding '/', '?', '#' or '@' unencoded is still user info (a path is ignored). Returns
/// false with `err` saying why (e.g. "an https:// proxy is not supported: name an http://
/// one") when the value is not that; `err` never holds the user info.
bool ParseProxy(std::string_view value, Proxy* out, std::string* err);

/// Whether `address` (numeric IPv4 or IPv6) is exempted by the NO_PROXY list `no_proxy`:
/// an entry equal to the address, a CIDR range that holds it, or "*".
bool NoProxyExempts(std::string_view no_proxy, std::string_view address);

/// Whether `address` (numeric) is a loopback address.
bool IsLoopback(std::string_view address);

/// Reads HTTPS_PROXY (or https_proxy) and NO_PROXY (or no_proxy); a value that is not a
/// proxy URL is kept as the setting's `error`.
ProxySetting ProxyFromEnv();

/// Whether a connection to `address` (numeric) goes through the proxy and why, in words for
/// the trace: a loopback address, the NO_PROXY entry that holds it, or that none does (naming
/// the entries that are host names, which never match). Empty when no proxy is set.
std::string ProxyRoute(const ProxySetting& setting, std::string_view address);

/// The CONNECT request that opens a tunnel through `proxy` to `target` ("ADDRESS:PORT"), with
/// the proxy's Basic authorization when the setting holds user info.
std::string ConnectRequest(const Proxy& proxy, std::string_view target);

/// Where the header of the proxy's answer ends in `seen` (the bytes read so far; the first
/// `searched` of them already searched): the header's length with its blank line, or npos.
size_t ConnectAnswerEnd(std::string_view seen, size_t searched);

/// The proxy's answer to a CONNECT request: `header` is the whole header, blank line included.
struct ConnectAnswer {
  std::string status_line;  // "HTTP/1.1 200 Connection established"
  bool open = false;        // HTTP/1.x 200: the tunnel is open
  std::string error;        // when not open, e.g. "answered 407 Proxy Authentication Required"
  // For 407: the Proxy-Authenticate challenges' schemes and realms ("Basic realm=\"corp\""),
  // nothing else of them; empty when the proxy sent none.
  std::string challenge;
};
ConnectAnswer ReadConnectAnswer(std::string_view header);

/// Whether a connection to `address` (numeric) goes through the proxy: one is named (a
/// setting in error included, which then fails the connection), the address is not loopback
/// and NO_PROXY does not exempt it.
bool UsesProxy(const ProxySetting& setting, std::string_view address);

}  // namespace tesmor

#endif  // TESMOR_CMD_CLIENT_TRANSPORT_PROXY_H_
