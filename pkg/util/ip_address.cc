#include "pkg/util/ip_address.h"

#include <arpa/inet.h>

#include <cstring>
#include <string>

namespace tesmor {

bool ParseIpAddress(std::string_view text, IpAddress* out) {
  // inet_pton reads a terminated string: a NUL inside `text` would end it early.
  if (text.find('\0') != std::string_view::npos) return false;
  const std::string s(text);
  in_addr v4;
  if (inet_pton(AF_INET, s.c_str(), &v4) == 1) {
    out->bytes.fill(0);
    out->bytes[10] = out->bytes[11] = 0xff;
    std::memcpy(out->bytes.data() + 12, &v4, 4);
    out->v4 = true;
    return true;
  }
  in6_addr v6;
  if (inet_pton(AF_INET6, s.c_str(), &v6) == 1) {
    std::memcpy(out->bytes.data(), &v6, 16);
    out->v4 = false;
    return true;
  }
  return false;
}

bool IsIpAddress(std::string_view name) {
  IpAddress unused;
  return ParseIpAddress(name, &unused);
}

bool SamePrefix(const IpAddress& a, const IpAddress& b, int bits) {
  for (size_t i = 0; i < a.bytes.size() && bits > 0; ++i, bits -= 8) {
    const unsigned char mask = bits >= 8 ? 0xff : static_cast<unsigned char>(0xff << (8 - bits));
    if ((a.bytes[i] & mask) != (b.bytes[i] & mask)) return false;
  }
  return true;
}

}  // namespace tesmor
