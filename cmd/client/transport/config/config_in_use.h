// The service config a channel uses, as the lookups decide it (gRFC A21). A valid record, or
// none, becomes the config in use (the choice made with this machine's host name and this
// process's draw). An invalid record fails calls only while no lookup has settled the config;
// after that the config in use (or the absence of one) stays, so a record that turns invalid
// mid-push does not fail the attempts that follow. Pure; the channel keeps one ConfigInUse and
// updates it on the program's thread after each lookup.
#ifndef TESMOR_CMD_CLIENT_TRANSPORT_CONFIG_CONFIG_IN_USE_H_
#define TESMOR_CMD_CLIENT_TRANSPORT_CONFIG_CONFIG_IN_USE_H_

#include <optional>
#include <string>

#include "cmd/client/transport/config/retry.h"
#include "cmd/client/transport/config/service_config.h"

namespace tesmor {

struct ConfigInUse {
  bool settled = false;  // a lookup found a valid config or none
  std::optional<ServiceConfig> config;
  std::string error;     // until settled: why the first lookup's record is not valid
  std::optional<RetryThrottle> throttle;  // made by the first config with retryThrottling
};

/// Takes one lookup's answer (`record`: the grpc_config text, nullopt when there was none)
/// into `in_use`, and returns what was decided, in words, for the trace (e.g. "in use: 2
/// method config(s), pick_first", "no config").
std::string TakeServiceConfig(const std::optional<std::string>& record, const ChoiceInputs& choice,
                              ConfigInUse* in_use);

}  // namespace tesmor

#endif  // TESMOR_CMD_CLIENT_TRANSPORT_CONFIG_CONFIG_IN_USE_H_
