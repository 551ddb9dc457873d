/*
 * Steps a caller-held back-off forward once per connection attempt, turning it into that attempt's
 * deadline and the next one's start.
 */
#include "cmd/client/transport/config/connect_backoff.h"

#include <algorithm>

namespace tesmor {

ConnectAttemptTimes NextConnectAttempt(ConnectBackoff* b, std::chrono::steady_clock::time_point now,
                                       double uniform01) {
  using std::chrono::nanoseconds;
  nanoseconds wait;
  if (b->backoff <= nanoseconds::zero()) {
    b->backoff = kConnectBackoffInitial;
    wait = b->backoff;
  } else {
    double grown = static_cast<double>(b->backoff.count()) * kConnectBackoffMultiplier;
    // Stored without jitter, so jitter never compounds. After 1 s this holds 1.6 s; uniform01 of 0
    // then waits 1.28 s.
    b->backoff = std::min(nanoseconds(static_cast<int64_t>(grown)), nanoseconds(kConnectBackoffMax));
    double u = std::clamp(uniform01, 0.0, 1.0);
    double jitter = (2 * u - 1) * kConnectBackoffJitter * static_cast<double>(b->backoff.count());
    wait = b->backoff + nanoseconds(static_cast<int64_t>(jitter));
  }
  ConnectAttemptTimes t;
  t.next_start = now + wait;
  // A 1.6 s wait still leaves 20 s to connect.
  t.connect_deadline = std::max(t.next_start, now + nanoseconds(kMinConnectTimeout));
  return t;
}

}  // namespace tesmor
