// The service config published in DNS (ParseServiceConfigRecord): the input's first byte is
// the percentage draw (mod 100), the rest the record's text after "grpc_config=". Checks that
// a rejection says so in printable ASCII alone (the published text is quoted, control bytes
// escaped), that an accepted config holds only values in range, that the decision is the same
// when made twice, and that what the call path does with an accepted config (the method
// lookup, the retry decision, the throttle's token bucket, the grpc-timeout value) keeps its
// own contracts.
#include <algorithm>

#include "cmd/client/transport/config/grpc_timeout.h"
#include "cmd/client/transport/config/retry.h"
#include "cmd/client/transport/config/service_config.h"
#include "fuzz/check.h"

using namespace tesmor;

namespace {

void CheckRetryPolicy(const RetryPolicy& p) {
  FUZZ_CHECK(p.max_attempts >= 2 && p.max_attempts <= 5);
  FUZZ_CHECK(p.initial_backoff.count() > 0 && p.initial_backoff <= kMaxConfigDuration);
  FUZZ_CHECK(p.max_backoff.count() > 0 && p.max_backoff <= kMaxConfigDuration);
  FUZZ_CHECK(p.backoff_multiplier > 0);
  FUZZ_CHECK(!p.retryable.empty());
  for (StatusCode code : p.retryable) {
    FUZZ_CHECK(code >= StatusCode::kOk && code <= StatusCode::kUnauthenticated);
  }
  // OK may be listed (by name or as 0) and ends a call all the same: retried with any other.
  auto failure = std::find_if(p.retryable.begin(), p.retryable.end(),
                              [](StatusCode c) { return c != StatusCode::kOk; });
  if (failure == p.retryable.end()) return;
  RetryState state;
  int attempts = 1;
  for (;;) {
    RetryDecision d =
        DecideRetry(p, AttemptEnd{*failure, false, std::nullopt}, 0.999, &state, nullptr);
    if (!d.retry) break;
    FUZZ_CHECK(d.pause.count() >= 0 && d.pause <= p.max_backoff);
    ++attempts;
  }
  FUZZ_CHECK(attempts == p.max_attempts);
}

// The bucket stays within its bounds through failures and successes, whatever the ratio.
void CheckThrottle(const RetryThrottling& config) {
  FUZZ_CHECK(config.max_tokens > 0 && config.max_tokens <= kMaxThrottleTokens);
  FUZZ_CHECK(config.token_ratio > 0 && TokenRatioMilli(config) >= 1);
  RetryThrottle t = MakeRetryThrottle(config);
  FUZZ_CHECK(RetriesAllowed(t));
  FUZZ_CHECK(t.ratio_milli >= 1 && t.ratio_milli <= t.max_milli);
  RetryPolicy policy;
  policy.max_attempts = 2;
  policy.initial_backoff = policy.max_backoff = std::chrono::seconds(1);
  policy.backoff_multiplier = 1;
  policy.retryable = {StatusCode::kUnavailable};
  for (uint32_t i = 0; i <= config.max_tokens; ++i) {
    RetryState state;
    DecideRetry(policy, AttemptEnd{StatusCode::kUnavailable, false, std::nullopt}, 0, &state, &t);
    FUZZ_CHECK(t.milli >= 0 && t.milli <= t.max_milli);
  }
  FUZZ_CHECK(t.milli == 0 && !RetriesAllowed(t));
  for (int i = 0; i < 3; ++i) {
    CountCallEnd(StatusCode::kOk, &t);
    FUZZ_CHECK(t.milli > 0 && t.milli <= t.max_milli);
  }
}

void CheckTimeoutValue(std::chrono::nanoseconds t) {
  std::string v = GrpcTimeoutValue(t);
  FUZZ_CHECK(v.size() >= 2 && v.size() <= 9);
  FUZZ_CHECK(std::string_view("numSMH").find(v.back()) != std::string_view::npos);
  FUZZ_CHECK(std::all_of(v.begin(), v.end() - 1, [](char c) { return c >= '0' && c <= '9'; }));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const ChoiceInputs in{"fuzz-host", data[0] % 100};
  const std::string_view json = fuzz::AsText(data + 1, size - 1);

  ServiceConfig config;
  bool found = true;
  std::string err;
  const bool ok = ParseServiceConfigRecord(json, in, &config, &found, &err);

  ServiceConfig again;
  bool found_again = false;
  std::string err_again;
  FUZZ_CHECK(ParseServiceConfigRecord(json, in, &again, &found_again, &err_again) == ok);
  FUZZ_CHECK(found_again == found && err_again == err);

  if (!ok) {
    FUZZ_CHECK(!found);
    FUZZ_CHECK(err.starts_with("invalid service config: "));
    FUZZ_CHECK(std::all_of(err.begin(), err.end(), [](char c) { return c >= 0x20 && c < 0x7f; }));
    return 0;
  }
  if (!found) return 0;
  for (const MethodConfig& m : config.methods) {
    FUZZ_CHECK(!m.names.empty());
    for (const MethodName& n : m.names) FUZZ_CHECK(!n.service.empty() || n.method.empty());
    if (m.timeout) {
      FUZZ_CHECK(m.timeout->count() >= 0 && *m.timeout <= kMaxConfigDuration);
      CheckTimeoutValue(*m.timeout);
    }
    if (m.retry) CheckRetryPolicy(*m.retry);
  }
  if (config.throttling) CheckThrottle(*config.throttling);
  const MethodConfig* m = FindMethodConfig(config, "TesmorService", "PushStream");
  FUZZ_CHECK(m == nullptr ||
             (m >= config.methods.data() && m < config.methods.data() + config.methods.size()));
  return 0;
}
