/*
 * Folds each lookup's answer into the channel's ConfigInUse: parsing goes into a local config, so
 * a failed parse leaves the current one untouched.
 */
#include "cmd/client/transport/config/config_in_use.h"

#include <utility>

namespace tesmor {

std::string TakeServiceConfig(const std::optional<std::string>& record, const ChoiceInputs& choice,
                              ConfigInUse* in_use) {
  ServiceConfig config;
  bool found = false;
  std::string error;
  if (record.has_value() && !ParseServiceConfigRecord(*record, choice, &config, &found, &error)) {
    if (in_use->settled) return error + "; the config in use stays";
    // While this is non-empty StartCall fails each call with Unavailable.
    in_use->error = error;
    return error + "; calls fail until a lookup finds a valid one or none";
  }
  // A missing record settles too, so a later invalid one no longer fails calls.
  in_use->settled = true;
  in_use->error.clear();
  if (!found) {
    in_use->config.reset();
    return record.has_value() ? "no choice matches this client: no config" : "no config";
  }
  std::string decision = std::string("in use: ") + std::to_string(config.methods.size()) +
                         " method config(s), " +
                         (config.lb == LbPolicy::kRoundRobin ? "round_robin" : "pick_first") +
                         (config.throttling.has_value() ? ", retry throttling" : "");
  // Made once and kept: later configs neither replace the throttle nor reset its state.
  if (config.throttling.has_value() && !in_use->throttle.has_value()) {
    in_use->throttle = MakeRetryThrottle(*config.throttling);
  }
  // Moved last, since the lines above still read config.
  in_use->config = std::move(config);
  return decision;
}

}  // namespace tesmor
