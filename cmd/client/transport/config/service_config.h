// The gRPC service configuration that DNS may publish for the service's host name: the text
// of a "grpc_config=" TXT record (gRFC A2), a JSON list of choices. The first choice that
// matches this client is validated (gRFC A21: an invalid chosen configuration is rejected as a
// whole; unknown fields inside it are ignored) and kept as plain records. Pure: no I/O, no
// clock and no randomness of its own (the caller gives the host name and the percentage draw).
// The channel calls it after each lookup of the record (for the first call, and again for every
// call that needs a fresh connection), on the program's thread (config_in_use.h).
#ifndef TESMOR_CMD_CLIENT_TRANSPORT_CONFIG_SERVICE_CONFIG_H_
#define TESMOR_CMD_CLIENT_TRANSPORT_CONFIG_SERVICE_CONFIG_H_

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/client/transport/status.h"

namespace tesmor {

/// Durations are kept to the nanosecond, as published; longer than this counts as this (the
/// published form allows 10,000 years, which a deadline on the steady clock cannot hold).
inline constexpr std::chrono::nanoseconds kMaxConfigDuration = std::chrono::hours(24 * 365 * 100);

/// A6's retry policy, validated: 2 <= max_attempts <= 5 (a larger published value counts as
/// 5), both back-offs > 0, multiplier > 0, at least one code (published by name, any letter
/// case, or by number).
struct RetryPolicy {
  int max_attempts = 0;
  std::chrono::nanoseconds initial_backoff{0};
  std::chrono::nanoseconds max_backoff{0};
  double backoff_multiplier = 0;
  std::vector<StatusCode> retryable;
};

/// One "name" entry: an empty service is the default for every method; an empty method, for
/// every method of the service.
struct MethodName {
  std::string service;
  std::string method;
};

/// What a methodConfig entry sets; absent fields stay empty. hedgingPolicy is validated and not
/// kept (a one-call process whose methods have side effects sends each request once).
struct MethodConfig {
  std::vector<MethodName> names;
  std::optional<std::chrono::nanoseconds> timeout;
  std::optional<uint32_t> max_request_bytes;
  std::optional<uint32_t> max_response_bytes;
  std::optional<RetryPolicy> retry;
  std::optional<bool> wait_for_ready;
};

/// The most tokens retry throttling may hold (A6: maxTokens is in (0, 1000]).
inline constexpr uint32_t kMaxThrottleTokens = 1000;

/// A6's retry throttling, validated: 0 < max_tokens <= kMaxThrottleTokens; token_ratio > 0
/// and still above 0 when rounded to three decimal places (A6 supports three), so at least
/// 0.0005. A ratio above max_tokens is kept as published and counts as max_tokens.
struct RetryThrottling {
  uint32_t max_tokens = 0;
  double token_ratio = 0;
};

/// token_ratio in thousandths of a token, as the throttle counts it: rounded to the nearest,
/// and at most max_tokens x 1000 (one success cannot add more than the bucket holds, and a
/// ratio of 1e300 cannot overflow); 0 when the ratio is not above 0 (NaN included).
int64_t TokenRatioMilli(const RetryThrottling& t);

enum class LbPolicy { kPickFirst, kRoundRobin };

/// The chosen, valid service config. healthCheckConfig is validated and not kept.
struct ServiceConfig {
  std::vector<MethodConfig> methods;
  std::optional<RetryThrottling> throttling;
  LbPolicy lb = LbPolicy::kPickFirst;
  bool shuffle_address_list = false;  // pick_first's shuffleAddressList
};

/// What choosing among the published choices looks at: the machine's host name (exact match
/// against clientHostname) and this process's draw in [0, 100) for percentage.
struct ChoiceInputs {
  std::string_view hostname;
  int percentage_draw = 0;
};

/// Chooses and validates the configuration in `json` (the record's text after
/// "grpc_config="). Returns true with *found set when a choice matched (its config in *out),
/// true with *found false when none did (or the list is empty: no configuration); false with
/// `err` = "invalid service config: WHERE: WHY" (e.g. "invalid service config:
/// methodConfig[0].retryPolicy.maxAttempts: must be at least 2") when the text is not valid.
bool ParseServiceConfigRecord(std::string_view json, const ChoiceInputs& in, ServiceConfig* out,
                              bool* found, std::string* err);

/// The method config for `service`/`method` (e.g. "TesmorService", "PushStream"): an exact
/// service+method entry beats a service-only one, which beats the {} default; nullptr when none
/// applies. The pointer lives as long as `config`.
const MethodConfig* FindMethodConfig(const ServiceConfig& config, std::string_view service,
                                     std::string_view method);

/// gRPC's name of a status code in service configs, letter case ignored: "UNAVAILABLE",
/// "unavailable" and "Unavailable" name code 14. nullopt for any other text, digits included
/// ("14"; a config gives a code's number as a JSON number, which the record's parser reads).
std::optional<StatusCode> StatusCodeFromConfigName(std::string_view name);

/// A google.protobuf.Duration in JSON: decimal seconds written as a JSON number, with at most
/// nine fractional digits and no exponent, then an "s" ("1s", "0.5s", "10.25s"); not
/// negative. nullopt for any other text ("1.5", "-1s", "1e3s", " 1s", ".1s", "01s", "1.s");
/// values above kMaxConfigDuration count as it.
std::optional<std::chrono::nanoseconds> ParseConfigDuration(std::string_view text);

}  // namespace tesmor

#endif  // TESMOR_CMD_CLIENT_TRANSPORT_CONFIG_SERVICE_CONFIG_H_
