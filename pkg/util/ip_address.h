// Numeric IP addresses: the one reader of "10.0.0.1" and "fd00::1" that both the proxy's
// NO_PROXY matching and the service name check of the TLS handshake use. Pure; any thread.
#ifndef TESMOR_PKG_UTIL_IP_ADDRESS_H_
#define TESMOR_PKG_UTIL_IP_ADDRESS_H_

#include <array>
#include <string_view>

namespace tesmor {

/// A numeric address as 16 bytes in network order; an IPv4 address is held mapped into IPv6
/// (::ffff:a.b.c.d) with `v4` set.
struct IpAddress {
  std::array<unsigned char, 16> bytes{};
  bool v4 = false;
};

/// Reads a numeric IPv4 address (four decimal parts) or IPv6 address, without brackets, zone
/// or port; false when `text` is not one (a host name, say).
bool ParseIpAddress(std::string_view text, IpAddress* out);

/// True when `name` is a numeric IPv4 or IPv6 address: a certificate must then hold it as an
/// IP address, and it is never sent as the TLS server name.
bool IsIpAddress(std::string_view name);

/// Whether the first `bits` bits of `a` and `b` are equal (all 128 bits at most).
bool SamePrefix(const IpAddress& a, const IpAddress& b, int bits);

}  // namespace tesmor

#endif  // TESMOR_PKG_UTIL_IP_ADDRESS_H_
