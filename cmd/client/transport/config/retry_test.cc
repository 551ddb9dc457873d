#include "cmd/client/transport/config/retry.h"

#include <limits>

#include <gtest/gtest.h>

namespace tesmor {
namespace {

using std::chrono::milliseconds;
using std::chrono::nanoseconds;

RetryPolicy Policy(int max_attempts = 4) {
  RetryPolicy p;
  p.max_attempts = max_attempts;
  p.initial_backoff = milliseconds(100);
  p.max_backoff = milliseconds(300);
  p.backoff_multiplier = 2;
  p.retryable = {StatusCode::kUnavailable, StatusCode::kResourceExhausted};
  return p;
}

AttemptEnd End(StatusCode code, bool committed = false,
               std::optional<std::string_view> pushback = std::nullopt) {
  return AttemptEnd{code, committed, pushback};
}

TEST(DecideRetry, WhetherToRetry) {
  struct Case {
    const char* name;
    AttemptEnd end;
    bool retry;
    milliseconds pause;  // with uniform01 = 0.5 on the first attempt
  } cases[] = {
      {"listed code", End(StatusCode::kUnavailable), true, milliseconds(50)},
      {"second listed code", End(StatusCode::kResourceExhausted), true, milliseconds(50)},
      {"code not listed", End(StatusCode::kInternal), false, {}},
      {"OK", End(StatusCode::kOk), false, {}},
      {"headers or a message arrived", End(StatusCode::kUnavailable, true), false, {}},
      {"pushback obeyed", End(StatusCode::kUnavailable, false, "250"), true, milliseconds(250)},
      {"pushback zero", End(StatusCode::kUnavailable, false, "0"), true, milliseconds(0)},
      {"pushback negative", End(StatusCode::kUnavailable, false, "-1"), false, {}},
      {"pushback unparseable", End(StatusCode::kUnavailable, false, "soon"), false, {}},
      {"pushback empty", End(StatusCode::kUnavailable, false, ""), false, {}},
      {"pushback beyond int32", End(StatusCode::kUnavailable, false, "2147483648"), false, {}},
      {"pushback on a code not listed", End(StatusCode::kInternal, false, "10"), false, {}},
  };
  for (const Case& c : cases) {
    RetryState state;
    RetryDecision d = DecideRetry(Policy(), c.end, 0.5, &state, nullptr);
    EXPECT_EQ(d.retry, c.retry) << c.name;
    if (c.retry) {
      EXPECT_EQ(d.pause, c.pause) << c.name;
      EXPECT_EQ(state.attempts, 2) << c.name;
    } else {
      EXPECT_EQ(state.attempts, 1) << c.name;
    }
  }
}

// The n-th retry waits random(0, min(initial x multiplier^(n-1), max)) and the attempts stop
// at maxAttempts; a pushback resets the back-off to the initial one.
TEST(DecideRetry, BackoffGrowsToItsCapAndStopsAtMaxAttempts) {
  RetryPolicy policy = Policy(5);
  RetryState state;
  std::vector<nanoseconds> pauses;
  while (true) {
    RetryDecision d = DecideRetry(policy, End(StatusCode::kUnavailable), 1.0, &state, nullptr);
    if (!d.retry) break;
    pauses.push_back(d.pause);
  }
  EXPECT_EQ(pauses, (std::vector<nanoseconds>{milliseconds(100), milliseconds(200),
                                              milliseconds(300), milliseconds(300)}));
  EXPECT_EQ(state.attempts, 5);

  RetryState after_pushback;
  DecideRetry(policy, End(StatusCode::kUnavailable), 1.0, &after_pushback, nullptr);
  DecideRetry(policy, End(StatusCode::kUnavailable, false, "1000"), 1.0, &after_pushback, nullptr);
  RetryDecision d =
      DecideRetry(policy, End(StatusCode::kUnavailable), 1.0, &after_pushback, nullptr);
  EXPECT_EQ(d.pause, milliseconds(100));

  RetryState fresh;
  RetryDecision zero = DecideRetry(policy, End(StatusCode::kUnavailable), 0.0, &fresh, nullptr);
  EXPECT_EQ(zero.pause, nanoseconds(0));
}

TEST(DecideRetry, InitialBackoffAboveMaxIsCapped) {
  RetryPolicy policy = Policy();
  policy.initial_backoff = milliseconds(500);
  RetryState state;
  EXPECT_EQ(DecideRetry(policy, End(StatusCode::kUnavailable), 1.0, &state, nullptr).pause,
            milliseconds(300));
}

// A6's bucket: failures (listed codes, or a pushback that forbids retrying) take a token,
// successes add tokenRatio, retries only while tokens > maxTokens / 2.
TEST(RetryThrottle, CountsAsA6Says) {
  RetryThrottle t = MakeRetryThrottle(RetryThrottling{4, 0.5});
  RetryPolicy policy = Policy(5);
  RetryState state;
  // 4 tokens: the first failure leaves 3 (> 2): retried; the second leaves 2: not.
  EXPECT_TRUE(DecideRetry(policy, End(StatusCode::kUnavailable), 0, &state, &t).retry);
  EXPECT_FALSE(DecideRetry(policy, End(StatusCode::kUnavailable), 0, &state, &t).retry);
  EXPECT_EQ(t.milli, 2000);
  // Codes outside the policy are not failures for the throttle; a forbidding pushback is.
  DecideRetry(policy, End(StatusCode::kInternal), 0, &state, &t);
  EXPECT_EQ(t.milli, 2000);
  DecideRetry(policy, End(StatusCode::kInternal, false, "-1"), 0, &state, &t);
  EXPECT_EQ(t.milli, 1000);
  // Successes refill, never above the maximum; failures never go below zero.
  for (int i = 0; i < 3; ++i) DecideRetry(policy, End(StatusCode::kOk), 0, &state, &t);
  EXPECT_EQ(t.milli, 2500);
  EXPECT_TRUE(RetriesAllowed(t));
  for (int i = 0; i < 10; ++i) CountCallEnd(StatusCode::kOk, &t);
  EXPECT_EQ(t.milli, 4000);
  CountCallEnd(StatusCode::kUnavailable, &t);  // no policy: not a failure
  EXPECT_EQ(t.milli, 4000);
  for (int i = 0; i < 10; ++i) DecideRetry(policy, End(StatusCode::kUnavailable), 0, &state, &t);
  EXPECT_EQ(t.milli, 0);
  EXPECT_FALSE(RetriesAllowed(t));
}

// Ten successes of 0.1 make exactly one token (no drift from adding 0.1 in floating point).
TEST(RetryThrottle, TenthsAddUpExactly) {
  RetryThrottle t = MakeRetryThrottle(RetryThrottling{10, 0.1});
  t.milli = 5000;
  EXPECT_FALSE(RetriesAllowed(t));
  for (int i = 0; i < 10; ++i) CountCallEnd(StatusCode::kOk, &t);
  EXPECT_EQ(t.milli, 6000);
  EXPECT_TRUE(RetriesAllowed(t));
}

// tokenRatio is counted in thousandths: rounded to the nearest, never more than the bucket.
TEST(RetryThrottle, RatioInThousandths) {
  struct Case {
    uint32_t max_tokens;
    double ratio;
    int64_t want;
  } cases[] = {
      {10, 0.1, 100},
      {10, 0.0005, 1},
      {10, 0.0004, 0},
      {10, 0.0016, 2},
      {10, 2.5, 2500},
      {10, 10, 10000},
      {10, 1e300, 10000},
      {1000, std::numeric_limits<double>::infinity(), 1000000},
      {10, std::numeric_limits<double>::quiet_NaN(), 0},
      {10, -1, 0},
  };
  for (const Case& c : cases) {
    RetryThrottling t{c.max_tokens, c.ratio};
    EXPECT_EQ(TokenRatioMilli(t), c.want) << c.max_tokens << " " << c.ratio;
    EXPECT_EQ(MakeRetryThrottle(t).ratio_milli, c.want) << c.max_tokens << " " << c.ratio;
  }
}

// A published tokenRatio of 1e300 once overflowed the conversion to thousandths and the sum
// of a success; now one success fills the bucket, and the sum saturates whatever it is given.
TEST(RetryThrottle, HugeRatioFillsTheBucketWithoutOverflow) {
  RetryThrottle t = MakeRetryThrottle(RetryThrottling{1000, 1e300});
  t.milli = 0;  // as after a thousand failures
  CountCallEnd(StatusCode::kOk, &t);
  EXPECT_EQ(t.milli, 1000000);
  EXPECT_TRUE(RetriesAllowed(t));

  RetryThrottle odd{1000, 0, std::numeric_limits<int64_t>::max()};
  CountCallEnd(StatusCode::kOk, &odd);
  EXPECT_EQ(odd.milli, 1000);
}

TEST(ParsePushback, Forms) {
  EXPECT_EQ(ParsePushback("0"), 0);
  EXPECT_EQ(ParsePushback("1500"), 1500);
  EXPECT_EQ(ParsePushback("-5"), -5);
  EXPECT_EQ(ParsePushback("2147483647"), 2147483647);
  EXPECT_EQ(ParsePushback("2147483648"), std::nullopt);
  EXPECT_EQ(ParsePushback("+5"), std::nullopt);
  EXPECT_EQ(ParsePushback("5 "), std::nullopt);
  EXPECT_EQ(ParsePushback("5ms"), std::nullopt);
  EXPECT_EQ(ParsePushback(""), std::nullopt);
}

}  // namespace
}  // namespace tesmor
