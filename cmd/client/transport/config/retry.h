// Whether a call attempt that ended is tried again under a service config's retry policy
// (gRFC A6), and the retry throttle that A6's retryThrottling keeps per server name. Pure: the
// caller says how the attempt ended and hands in the random number; these functions keep no
// clock. The channel unit owns one RetryThrottle per process and one RetryState per call, and
// calls these on its one thread.
#ifndef TESMOR_CMD_CLIENT_TRANSPORT_CONFIG_RETRY_H_
#define TESMOR_CMD_CLIENT_TRANSPORT_CONFIG_RETRY_H_

#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>

#include "cmd/client/transport/config/service_config.h"
#include "cmd/client/transport/status.h"

namespace tesmor {

/// A6's token bucket, in thousandths of a token (A6 supports three decimal places of
/// tokenRatio, and whole numbers keep ten successes of 0.1 equal to one failure). 0 <= milli
/// <= max_milli, and ratio_milli <= max_milli, always.
struct RetryThrottle {
  int64_t max_milli = 0;
  int64_t milli = 0;  // starts full
  int64_t ratio_milli = 0;
};

/// A full bucket for `t`; tokenRatio counts as TokenRatioMilli(t).
RetryThrottle MakeRetryThrottle(const RetryThrottling& t);

/// Whether retries are allowed now: more tokens than half the maximum.
bool RetriesAllowed(const RetryThrottle& t);

/// How one attempt ended, as the retry decision sees it.
struct AttemptEnd {
  StatusCode code = StatusCode::kOk;
  /// Response headers or a message arrived: the call is committed and never retried.
  bool committed = false;
  /// The grpc-retry-pushback-ms value the service sent, as sent; nullopt when it sent none.
  std::optional<std::string_view> pushback;
};

/// One call's retry progress under a policy. An attempt after the first carries
/// "grpc-previous-rpc-attempts" with the value attempts - 1 (the attempts before it).
struct RetryState {
  int attempts = 1;                         // attempts started so far, the first included
  std::chrono::nanoseconds backoff_cap{0};  // zero: the policy's initialBackoff
};

struct RetryDecision {
  bool retry = false;
  std::chrono::nanoseconds pause{0};  // before the next attempt, when retry
};

/// Decides after an attempt of a call under `policy` has ended: retried when the code is one
/// of the policy's, the call is not committed, fewer than max_attempts attempts were made, the
/// throttle (if any) still allows retries after counting this end, and the service's pushback
/// (if any) is a non-negative number. The pause is `uniform01` (in [0, 1)) times
/// min(initialBackoff x multiplier^(n-1), maxBackoff), or the pushback's milliseconds; after
/// a pushback the back-off starts again from initialBackoff. Counts the end in `throttle`
/// (nullptr: no throttling): OK adds tokenRatio; a listed code, or a pushback that forbids
/// retrying, takes one token. Updates `state` when it retries. Never fails.
RetryDecision DecideRetry(const RetryPolicy& policy, const AttemptEnd& end, double uniform01,
                          RetryState* state, RetryThrottle* throttle);

/// Counts a call's end in the throttle where no retry policy applies (calls of every method
/// share the bucket): OK adds tokenRatio; nothing else counts without a policy's codes.
void CountCallEnd(StatusCode code, RetryThrottle* throttle);

/// The grpc-retry-pushback-ms value: a signed 32-bit decimal integer. nullopt when it is
/// unparseable; a negative value is returned as such (both mean "do not retry").
std::optional<int32_t> ParsePushback(std::string_view text);

}  // namespace tesmor

#endif  // TESMOR_CMD_CLIENT_TRANSPORT_CONFIG_RETRY_H_
