// The proxy settings: HTTPS_PROXY's value (ParseProxy) and the NO_PROXY list against the
// resolved address (NoProxyExempts). The input is the proxy value, the NO_PROXY list and the
// address, NUL-separated. Checks the shape of a parsed proxy, and that the exemption follows
// the list's meaning: "*" and the address itself exempt it, the order of the entries does not
// matter, and a list exempts it when either half of it does.
#include <arpa/inet.h>

#include "cmd/client/transport/proxy.h"
#include "fuzz/check.h"

using namespace tesmor;

namespace {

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
  const bool parsed = ParseProxy(value, &proxy);
  FUZZ_CHECK(parsed == (value.find_first_not_of(" \t") != std::string::npos));
  if (parsed) {
    FUZZ_CHECK(proxy.address.find('@') == std::string::npos);
    FUZZ_CHECK(proxy.address.find('/') == std::string::npos);
    const size_t colon = proxy.address.rfind(':');
    const size_t bracket = proxy.address.rfind(']');
    FUZZ_CHECK(colon != std::string::npos && (bracket == std::string::npos || colon > bracket));
    FUZZ_CHECK(proxy.authorization.empty() || proxy.authorization.starts_with("Basic "));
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
