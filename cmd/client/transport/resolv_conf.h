// What the system's resolver (glibc) reads from resolv.conf and RES_OPTIONS, read the same way
// here: the lookups of the service's name and of its service config are bounded by it, and
// their failures name what it says. Pure functions over the file's text; no state, any thread.
#ifndef TESMOR_CMD_CLIENT_TRANSPORT_RESOLV_CONF_H_
#define TESMOR_CMD_CLIENT_TRANSPORT_RESOLV_CONF_H_

#include <chrono>
#include <string_view>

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

}  // namespace tesmor

#endif  // TESMOR_CMD_CLIENT_TRANSPORT_RESOLV_CONF_H_
