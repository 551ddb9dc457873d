// The "grpc-timeout" request header (gRPC over HTTP/2): the time the service has for a call,
// as at most eight digits and a unit. Pure; any thread.
#ifndef TESMOR_CMD_CLIENT_TRANSPORT_CONFIG_GRPC_TIMEOUT_H_
#define TESMOR_CMD_CLIENT_TRANSPORT_CONFIG_GRPC_TIMEOUT_H_

#include <chrono>
#include <string>

namespace tesmor {

/// The header value for `left`: the finest unit (n, u, m, S, M, H) in which it fits eight
/// digits, rounded up so that the service never gets less time than the client gives, e.g.
/// 1500 ms gives "1500000u", 2 h gives "7200000m". Zero or less gives "1n" (a call whose time
/// has run out should not be sent; the value stays well formed all the same); beyond
/// 99999999 hours, "99999999H". Never fails.
std::string GrpcTimeoutValue(std::chrono::nanoseconds left);

}  // namespace tesmor

#endif  // TESMOR_CMD_CLIENT_TRANSPORT_CONFIG_GRPC_TIMEOUT_H_
