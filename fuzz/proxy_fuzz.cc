// The proxy settings: HTTPS_PROXY's value (ParseProxy) and the NO_PROXY list against the
// resolved address (NoProxyExempts). The input is the proxy value, the NO_PROXY list and the
// address, NUL-separated. Checks the shape of a parsed proxy; that the user info (what stands
// before the value's last '@') reaches the authorization alone: with other user info in its
// place the host, port, display text and error stay the same; and that the exemption follows
// the list's meaning: "*" and the address itself exempt it, the order of the entries does not
// matter, and a list exempts it when either half of it does.
#include <arpa/inet.h>

#include <algorithm>

#include "cmd/client/transport/proxy.h"
#include "fuzz/check.h"

using namespace tesmor;

namespace {

// Where the user info of `value` starts: after the scheme and "://" when it begins with a
// scheme, else at its first non-blank byte.
size_t UserInfoStart(const std::string& value) {
  const size_t first = std::min(value.find_first_not_of(" \t"), value.size());
  const size_t sep = value.find("://", first);
  if (sep == std::string::npos || sep == first) return first;
  const char c0 = value[first];
  if (!((c0 >= 'a' && c0 <= 'z') || (c0 >= 'A' && c0 <= 'Z'))) return first;
  for (size_t i = first; i < sep; ++i) {
    const char c = value[i];
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
          c == '+' || c == '-' || c == '.')) {
      return first;
    }
  }
  return sep + 3;
}

bool Numeric(const std::string& address) {
  std::string s = address;
  if (s.size() > 2 && s.front() == '[' && s.back() == ']') s = s.substr(1, s.size() - 2);
  unsigned char buf[16];
  return inet_pton(AF_INET, s.c_str(), buf) == 1 || inet_pton(AF_INET6, s.c_str(), buf) == 1;
}

std::string Reversed(const std::string& list) {
  std::vector<std::string> entries = fuzz::Split(list, ',');
  std::string out;
  for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
    if (!out.empty() || it != entries.rbegin()) out += ',';
    out += *it;
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::vector<std::string> parts = fuzz::Split(fuzz::AsText(data, size), '\0');
  const std::string value = parts.size() > 0 ? parts[0] : "";
  const std::string no_proxy = parts.size() > 1 ? parts[1] : "";
  const std::string address = parts.size() > 2 ? parts[2] : "";

  Proxy proxy;
  std::string err;
  const bool parsed = ParseProxy(value, &proxy, &err);
  FUZZ_CHECK(parsed == err.empty());
  FUZZ_CHECK(err.find('@') == std::string::npos);
  const size_t at = value.rfind('@');
  if (parsed) {
    FUZZ_CHECK(!proxy.host.empty() && proxy.port >= 1 && proxy.port <= 65535);
    FUZZ_CHECK(proxy.display.find_first_of("@/?#") == std::string::npos);
    const bool v6 = proxy.host.find(':') != std::string::npos;
    FUZZ_CHECK(proxy.display ==
               (v6 ? "[" + proxy.host + "]" : proxy.host) + ":" + std::to_string(proxy.port));
    FUZZ_CHECK(proxy.authorization.empty() == (at == std::string::npos));
    FUZZ_CHECK(proxy.authorization.empty() || proxy.authorization.starts_with("Basic "));
  }
  if (at != std::string::npos && UserInfoStart(value) <= at) {
    const size_t start = UserInfoStart(value);
    Proxy other;
    std::string other_err;
    const bool other_parsed =
        ParseProxy(value.substr(0, start) + "u:p" + value.substr(at), &other, &other_err);
    FUZZ_CHECK(other_parsed == parsed);
    FUZZ_CHECK(other_err == err);
    FUZZ_CHECK(other.host == proxy.host && other.port == proxy.port);
    FUZZ_CHECK(other.display == proxy.display);
  }

  const bool exempt = NoProxyExempts(no_proxy, address);
  const bool numeric = Numeric(address);
  if (!numeric) {
    FUZZ_CHECK(!exempt && !IsLoopback(address));
    return 0;
  }
  FUZZ_CHECK(NoProxyExempts("*", address));
  FUZZ_CHECK(NoProxyExempts(address, address));
  FUZZ_CHECK(NoProxyExempts(no_proxy + "," + address, address));
  FUZZ_CHECK(NoProxyExempts(address + "," + no_proxy, address));
  FUZZ_CHECK(NoProxyExempts(Reversed(no_proxy), address) == exempt);
  if (parts.size() > 3) {
    const std::string& other = parts[3];
    FUZZ_CHECK(NoProxyExempts(no_proxy + "," + other, address) ==
               (exempt || NoProxyExempts(other, address)));
  }
  return 0;
}
