#include "cmd/client/transport/proxy.h"

#include <arpa/inet.h>
#include <cstdlib>
#include <cctype>
#include <cstring>
#include <string>

#include "cmd/client/metadata.h"
#include "cmd/client/transport/grpc_frames.h"

namespace tesmor {
namespace {

// The value of `upper`, or of `lower` when that is unset or empty; `name` says which.
std::string Env(const char* upper, const char* lower, std::string* name = nullptr) {
  const char* v = std::getenv(upper);
  const char* used = upper;
  if (v == nullptr || *v == '\0') {
    v = std::getenv(lower);
    used = lower;
  }
  if (v == nullptr || *v == '\0') return "";
  if (name != nullptr) *name = used;
  return v;
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// A numeric address as 16 bytes (IPv4 mapped into IPv6), false if not numeric.
bool ParseAddress(std::string_view text, unsigned char out[16], bool* is_v4) {
  std::string s(text);
  if (s.size() > 2 && s.front() == '[' && s.back() == ']') s = s.substr(1, s.size() - 2);
  in_addr v4;
  if (inet_pton(AF_INET, s.c_str(), &v4) == 1) {
    std::memset(out, 0, 10);
    out[10] = out[11] = 0xff;
    std::memcpy(out + 12, &v4, 4);
    *is_v4 = true;
    return true;
  }
  in6_addr v6;
  if (inet_pton(AF_INET6, s.c_str(), &v6) == 1) {
    std::memcpy(out, &v6, 16);
    *is_v4 = false;
    return true;
  }
  return false;
}

bool PrefixMatches(const unsigned char a[16], const unsigned char b[16], int bits) {
  for (int i = 0; i < 16 && bits > 0; ++i, bits -= 8) {
    unsigned char mask = bits >= 8 ? 0xff : static_cast<unsigned char>(0xff << (8 - bits));
    if ((a[i] & mask) != (b[i] & mask)) return false;
  }
  return true;
}


}  // namespace

bool ParseProxy(std::string_view value, Proxy* out) {
  value = Trim(value);
  if (value.empty()) return false;
  if (size_t scheme = value.find("://"); scheme != std::string_view::npos) {
    value.remove_prefix(scheme + 3);
  }
  value = value.substr(0, value.find('/'));
  out->authorization.clear();
  if (size_t at = value.rfind('@'); at != std::string_view::npos) {
    std::string_view user_info = value.substr(0, at);
    size_t colon = user_info.find(':');
    std::string_view password =
        colon == std::string_view::npos ? std::string_view() : user_info.substr(colon + 1);
    out->authorization =
        BasicCredential(PercentDecode(user_info.substr(0, colon)), PercentDecode(password));
    value.remove_prefix(at + 1);
  }
  out->address = std::string(value);
  // A port is present when the text after the last colon is past any IPv6 brackets.
  size_t colon = value.rfind(':');
  size_t bracket = value.rfind(']');
  if (colon == std::string_view::npos || (bracket != std::string_view::npos && colon < bracket)) {
    out->address += ":80";
  }
  out->display = out->address;
  const size_t c = out->address.rfind(':');
  out->host = out->address.substr(0, c);
  if (out->host.size() > 2 && out->host.front() == '[') out->host = out->host.substr(1, out->host.size() - 2);
  out->port = std::atoi(out->address.c_str() + c + 1);
  return true;
}

bool IsLoopback(std::string_view address) {
  unsigned char a[16];
  bool v4 = false;
  if (!ParseAddress(address, a, &v4)) return false;
  if (v4) return a[12] == 127;
  static const unsigned char kLoop6[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  return std::memcmp(a, kLoop6, 16) == 0;
}

bool NoProxyExempts(std::string_view no_proxy, std::string_view address) {
  unsigned char addr[16];
  bool addr_v4 = false;
  if (!ParseAddress(address, addr, &addr_v4)) return false;
  while (!no_proxy.empty()) {
    size_t comma = no_proxy.find(',');
    std::string_view entry = Trim(no_proxy.substr(0, comma));
    no_proxy = comma == std::string_view::npos ? "" : no_proxy.substr(comma + 1);
    if (entry == "*") return true;
    size_t slash = entry.find('/');
    unsigned char net[16];
    bool net_v4 = false;
    if (!ParseAddress(entry.substr(0, slash), net, &net_v4)) continue;  // a host name
    if (net_v4 != addr_v4) continue;
    int bits = net_v4 ? 32 : 128;
    if (slash != std::string_view::npos) {
      std::string len(entry.substr(slash + 1));
      char* end = nullptr;
      long n = std::strtol(len.c_str(), &end, 10);
      if (len.empty() || *end != '\0' || n < 0 || n > bits) continue;
      bits = static_cast<int>(n);
    }
    if (PrefixMatches(net, addr, net_v4 ? 96 + bits : bits)) return true;
  }
  return false;
}

ProxySetting ProxyFromEnv() {
  ProxySetting setting;
  std::string name;
  if (ParseProxy(Env("HTTPS_PROXY", "https_proxy", &name), &setting.proxy)) {
    setting.variable = name;
    setting.no_proxy = Env("NO_PROXY", "no_proxy");
  }
  return setting;
}

bool UsesProxy(const ProxySetting& setting, std::string_view address) {
  return !setting.variable.empty() && !IsLoopback(address) &&
         !NoProxyExempts(setting.no_proxy, address);
}

}  // namespace tesmor
