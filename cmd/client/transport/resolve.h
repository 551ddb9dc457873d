// The lookups a connection attempt starts from: the service's name resolved with getaddrinfo
// (so /etc/hosts and the system's resolver order hold), on a thread of its own that the
// caller stops waiting for at the deadline, and so is the proxy's; beside them, the service config DNS publishes for
// the name (config/dns_txt.h); and the order the addresses are tried in. The channel starts
// the lookups as soon as it knows the name (StartLookups) and its first call takes the
// answers (FinishLookups); every later lookup runs when a call needs a fresh connection.
//
// Every function runs on the calling thread but the resolver's own, which touches nothing but
// its ResolveJob.
#ifndef TESMOR_CMD_CLIENT_TRANSPORT_RESOLVE_H_
#define TESMOR_CMD_CLIENT_TRANSPORT_RESOLVE_H_

#include <sys/socket.h>

#include <chrono>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "cmd/client/transport/config/dns_txt.h"
#include "cmd/client/transport/link_error.h"
#include "cmd/client/transport/proxy.h"

namespace tesmor {

/// A resolved address of the service (or of the proxy).
struct Address {
  sockaddr_storage addr{};
  socklen_t len = 0;
  std::string text;  // numeric, without brackets
  bool v6 = false;
};

/// "ADDRESS:PORT", the IPv6 address in brackets.
std::string HostPort(const Address& a, int port);

/// Resolves `host` for `port`: its addresses in the resolver's order, duplicates dropped.
/// False with a kResolve error when the name has none, which names the nameservers when
/// none answered in time (resolv_conf.h's NoAnswerNote). Blocks as long as the system's
/// resolver takes; see StartResolve for a lookup with a deadline.
bool Resolve(const std::string& host, int port, std::vector<Address>* out, LinkError* err);

/// A Resolve running on a thread of its own.
struct ResolveJob;

/// Starts resolving `host` for `port` on a new thread and returns at once.
std::shared_ptr<ResolveJob> StartResolve(const std::string& host, int port);

/// Waits for `job` until `deadline`: true with the addresses in `*out`; false with its
/// kResolve error, or a kDeadline error ("resolve HOST: no answer from nameserver 10.0.0.1")
/// when the deadline came first. A lookup still running then is left behind; its thread
/// ends on its own.
bool FinishResolve(ResolveJob* job, Deadline deadline, std::vector<Address>* out,
                   LinkError* err);

/// True with the addresses in `*out` when `job` has found them by `by` (the past: it does
/// not wait); leaves the job to FinishResolve.
bool PeekResolve(ResolveJob* job, Deadline by, std::vector<Address>* out);

/// Whether a connection to any of `addresses` goes through the proxy `setting` names (one
/// that can be used: a setting in error fails the race itself).
bool NeedsProxyAddress(const ProxySetting& setting, const std::vector<Address>& addresses);

/// Resolves the proxy's name as the service's is (StartResolve), by `deadline`: true with its
/// addresses in `*out`; false with a kProxy error when it has none, or a kDeadline error
/// naming `service` ("HOST:PORT") when the deadline came first.
bool ResolveProxy(const ProxySetting& setting, const std::string& service, Deadline deadline,
                  std::vector<Address>* out, LinkError* err);

/// The addresses with the families taken in turn, the resolver's first choice first
/// (RFC 8305's interleaving).
std::vector<const Address*> Interleaved(const std::vector<Address>& addresses);

/// The service's lookups in flight: its addresses and the service config published for it.
struct Lookups {
  std::string host;
  int port = 0;
  std::chrono::steady_clock::time_point start;
  std::shared_ptr<ResolveJob> job;
  TxtLookup txt;
};

/// Sends the queries for `host` (port `port`) now and returns at once. Nothing is reported
/// from here: what the lookups find, failures included, is traced when it is taken.
std::shared_ptr<Lookups> StartLookups(const std::string& host, int port);

/// Waits for the config lookup by `deadline` and traces what it found: the grpc_config
/// record's text, or nothing when there is none or the lookup failed.
std::optional<std::string> FinishConfigLookup(Lookups* lookups, Deadline deadline);

/// Waits for the address lookup by `deadline` (FinishResolve) and traces what it found: true
/// with the addresses in `*out`, false with why there are none in `*err`.
bool FinishAddressLookup(Lookups* lookups, Deadline deadline, std::vector<Address>* out,
                         LinkError* err);

/// Puts `addresses` in the order a load-balancing policy tries them: round_robin starts each
/// new connection at the next address (`*rotation` counts them), pick_first with
/// shuffleAddressList shuffles with `random`, and plain pick_first keeps the resolver's order.
void OrderAddresses(bool round_robin, bool shuffle, size_t* rotation, std::mt19937_64* random,
                    std::vector<Address>* addresses);

}  // namespace tesmor

#endif  // TESMOR_CMD_CLIENT_TRANSPORT_RESOLVE_H_
