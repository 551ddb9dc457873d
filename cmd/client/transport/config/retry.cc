/*
 * Decides whether a failed attempt is retried and after what pause, with a token bucket that stops
 * retries when failures pile up. DecideRetry counts the attempt's end in the bucket before
 * consulting it, and changes the call's RetryState only when it grants a retry. A null throttle
 * turns the counting and the check off.
 */
#include "cmd/client/transport/config/retry.h"

#include <algorithm>
#include <charconv>

namespace tesmor {
namespace {

bool Listed(const RetryPolicy& policy, StatusCode code) {
  return std::find(policy.retryable.begin(), policy.retryable.end(), code) !=
         policy.retryable.end();
}

// Saturating: the sum is never formed when it would pass the maximum.
void AddSuccess(RetryThrottle* t) {
  if (!t) return;
  // With max_milli 4000, milli 3800 and ratio_milli 500, the room left is 200, so the bucket
  // becomes 4000.
  t->milli = t->max_milli - t->milli <= t->ratio_milli ? t->max_milli : t->milli + t->ratio_milli;
}

void AddFailure(RetryThrottle* t) {
  if (t) t->milli = std::max<int64_t>(0, t->milli - 1000);
}

}  // namespace

RetryThrottle MakeRetryThrottle(const RetryThrottling& t) {
  RetryThrottle bucket;
  bucket.max_milli = int64_t{t.max_tokens} * 1000;
  bucket.milli = bucket.max_milli;
  bucket.ratio_milli = TokenRatioMilli(t);
  return bucket;
}

// milli > max_milli / 2 in whole numbers, without doubling milli.
bool RetriesAllowed(const RetryThrottle& t) { return t.milli > t.max_milli / 2; }

void CountCallEnd(StatusCode code, RetryThrottle* throttle) {
  if (code == StatusCode::kOk) AddSuccess(throttle);
}

std::optional<int32_t> ParsePushback(std::string_view text) {
  int32_t value = 0;
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, value);
  // from_chars takes a leading minus but no plus or space; ptr short of end means trailing text,
  // as in "5ms".
  if (text.empty() || ec != std::errc() || ptr != end) return std::nullopt;
  return value;
}

RetryDecision DecideRetry(const RetryPolicy& policy, const AttemptEnd& end, double uniform01,
                          RetryState* state, RetryThrottle* throttle) {
  if (end.code == StatusCode::kOk) {
    AddSuccess(throttle);
    return {};
  }
  std::optional<int32_t> pushback;
  bool pushback_forbids = false;
  if (end.pushback) {
    pushback = ParsePushback(*end.pushback);
    pushback_forbids = !pushback || *pushback < 0;
  }
  bool listed = Listed(policy, end.code);
  // A6 counts as failures only the ends that could have been retried, so that answers to
  // malformed requests (INVALID_ARGUMENT, say) do not throttle the service's clients.
  if (listed || pushback_forbids) AddFailure(throttle);
  if (!listed || pushback_forbids || end.committed) return {};
  // This failure is already counted: a bucket of 4000 at 3000 is now at 2000, not above half, so
  // no retry.
  if (throttle && !RetriesAllowed(*throttle)) return {};
  if (state->attempts >= policy.max_attempts) return {};

  const std::chrono::nanoseconds first = std::min(policy.initial_backoff, policy.max_backoff);
  if (state->backoff_cap <= std::chrono::nanoseconds::zero()) state->backoff_cap = first;
  RetryDecision d;
  d.retry = true;
  if (pushback) {
    d.pause = std::chrono::milliseconds(*pushback);
    state->backoff_cap = first;
  } else {
    double u = std::clamp(uniform01, 0.0, 1.0);
    d.pause = std::chrono::nanoseconds(
        static_cast<int64_t>(u * static_cast<double>(state->backoff_cap.count())));
    // The cap grows for the next retry, after this pause has used it. Limiting it while still a
    // double keeps a huge product from overflowing the cast. With 100 ms, multiplier 2 and maximum
    // 300 ms, the caps run 100, 200, 300, 300.
    double next = static_cast<double>(state->backoff_cap.count()) * policy.backoff_multiplier;
    state->backoff_cap = std::chrono::nanoseconds(static_cast<int64_t>(
        std::min(next, static_cast<double>(policy.max_backoff.count()))));
  }
  ++state->attempts;
  return d;
}

}  // namespace tesmor
