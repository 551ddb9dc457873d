// What the system's resolver (glibc) reads from resolv.conf and RES_OPTIONS, read the same way
// here: the lookups of the service's name and of its service config are bounded by it, and
// their failures name the nameservers it asks. Pure functions over the file's text, and
// ReadSystemResolver, which reads the system's file on the caller's thread; no state.
#ifndef TESMOR_CMD_CLIENT_TRANSPORT_RESOLV_CONF_H_
#define TESMOR_CMD_CLIENT_TRANSPORT_RESOLV_CONF_H_

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

namespace tesmor {

/// The system resolver's limits, as glibc reads them.
struct ResolverLimits {
  std::chrono::seconds timeout{5};  // per server and attempt (1 to 30)
  int attempts = 2;                 // 1 to 5
};

/// Reads "options timeout:N attempts:N" from resolv.conf's text, then from RES_OPTIONS
/// (`res_options`, nullptr when unset), which wins; unknown options and bad numbers are
/// skipped and values kept to glibc's bounds. Never fails.
ResolverLimits ParseResolverLimits(std::string_view resolv_conf, const char* res_options);

/// The nameservers of resolv.conf's text as glibc takes them: the address of each "nameserver"
/// line in order (an IPv6 one may carry its "%zone"), lines whose address is not numeric
/// skipped, three at most; "127.0.0.1" when there is none, which glibc and c-ares then ask.
/// Never fails.
std::vector<std::string> ParseNameservers(std::string_view resolv_conf);

/// "nameserver 10.0.0.1", or "nameservers 10.0.0.1, 10.0.0.2" for several.
std::string NameserverList(const std::vector<std::string>& nameservers);

/// What the system's resolver reads: /etc/resolv.conf (unreadable counts as empty, as it does
/// for glibc) and RES_OPTIONS.
struct SystemResolver {
  std::vector<std::string> nameservers;
  ResolverLimits limits;
};
SystemResolver ReadSystemResolver();

/// The words a failed getaddrinfo adds to its error when the nameservers never answered:
/// " (no answer in time from nameserver 10.0.0.1)" for a temporary failure (EAI_AGAIN,
/// `gai_rc`) that lasted (`took`) at least one per-server timeout of `resolver`; a nameserver
/// that answers, even with a failure, ends the lookup sooner. Empty otherwise.
std::string NoAnswerNote(int gai_rc, std::chrono::steady_clock::duration took,
                         const SystemResolver& resolver);

}  // namespace tesmor

#endif  // TESMOR_CMD_CLIENT_TRANSPORT_RESOLV_CONF_H_
