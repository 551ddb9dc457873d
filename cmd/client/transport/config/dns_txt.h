// The DNS TXT lookup of "_grpc_config.<host>" that finds a service config published for the
// service (gRFC A2), made with c-ares: StartTxtLookup sends the query at once, and
// FinishTxtLookup serves it on the calling thread while the addresses are resolved on a
// thread of their own (resolve.h), reading what has arrived once more before it gives up.
// The name goes through resolv.conf's search list and ndots as the address lookup's does.
// c-ares reads the servers from resolv.conf; the time the lookup may take is the system
// resolver's (resolv.conf's "options timeout:N attempts:N", RES_OPTIONS; glibc's defaults 5 s
// and 2), times the number of servers. Answers over 512 bytes come truncated over UDP and are
// asked again over TCP (c-ares' own fallback). A lookup that fails in any way (no record,
// NXDOMAIN, SERVFAIL, no server, no answer in time) gives no text and no error: the call goes
// ahead without a service config. c-ares writes nothing to the terminal.
// One TxtLookup per channel, used on one thread; it owns its c-ares channel and sockets.
#ifndef TESMOR_CMD_CLIENT_TRANSPORT_CONFIG_DNS_TXT_H_
#define TESMOR_CMD_CLIENT_TRANSPORT_CONFIG_DNS_TXT_H_

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct ares_channeldata;

namespace tesmor {

/// Where the lookup asks; tests point it at a responder of their own.
struct TxtLookupOptions {
  std::string resolv_conf = "/etc/resolv.conf";
  uint16_t port = 53;  // of every server (UDP and TCP)
};

/// One lookup in flight (or none). Not copyable: c-ares holds its address until it ends.
/// Destroying it cancels the query and closes its sockets.
struct TxtLookup {
  TxtLookup() = default;
  TxtLookup(const TxtLookup&) = delete;
  TxtLookup& operator=(const TxtLookup&) = delete;
  ~TxtLookup();

  // dns_txt.cc's own.
  ares_channeldata* channel = nullptr;
  bool done = true;
  std::optional<std::string> value;
  std::string outcome;  // for the trace: "answered", "no grpc_config record", "NXDOMAIN",
                        // "timed out (no answer in time from nameserver 127.0.0.1)", ...
  std::vector<std::string> nameservers;  // those c-ares asks, from resolv.conf
  std::chrono::steady_clock::time_point give_up;
};

/// Sends the TXT query for "_grpc_config.<host>" and returns without waiting. Sends nothing
/// when `host` is an IP address (no name to publish under) or c-ares cannot be set up; then
/// FinishTxtLookup gives nothing at once. Never fails otherwise.
void StartTxtLookup(std::string_view host, TxtLookup* lookup,
                    const TxtLookupOptions& options = TxtLookupOptions());

/// Waits until the answer is in, the resolver's own time runs out or `deadline` passes, and
/// returns the text after "grpc_config=" of the record that begins with it; nullopt when there
/// is none or the lookup failed. Ends the lookup (a second call gives nullopt at once).
std::optional<std::string> FinishTxtLookup(TxtLookup* lookup,
                                           std::chrono::steady_clock::time_point deadline);

/// The records of one TXT answer, each the join of its character-strings: the text after
/// "grpc_config=" of the first that begins with it; nullopt when none does.
std::optional<std::string> PickGrpcConfig(const std::vector<std::string>& records);

}  // namespace tesmor

#endif  // TESMOR_CMD_CLIENT_TRANSPORT_CONFIG_DNS_TXT_H_
