// The layers of trying again and a call's end, on attempts whose streams ended against the
// in-memory service of h2_test_peer.h: no process, no socket, no sleep.
#include "cmd/client/transport/attempts.h"

#include <gtest/gtest.h>
#include <nghttp2/nghttp2.h>

#include <chrono>
#include <string>

#include "cmd/client/transport/h2_test_peer.h"

namespace tesmor {
namespace {

using Clock = std::chrono::steady_clock;
using h2_test::Answer;
using h2_test::Fields;
using h2_test::kOkHeaders;
using h2_test::Wire;
using h2_test::With;
using namespace std::chrono_literals;

RetryPolicy RetryOnUnavailable() {
  RetryPolicy p;
  p.max_attempts = 3;
  p.initial_backoff = 100ms;
  p.max_backoff = 1s;
  p.backoff_multiplier = 2;
  p.retryable = {StatusCode::kUnavailable};
  return p;
}

// Runs one attempt against `answer` and returns its ended stream, with the status it ended with.
std::shared_ptr<H2Stream> Attempt(const Answer& answer, Status* status) {
  Wire wire;
  wire.peer_.answer = answer;
  std::shared_ptr<H2Stream> st = wire.Start("req");
  wire.Exchange();
  std::vector<std::string> got;
  EXPECT_NE(wire.ReadAll(st.get(), &got, status), StreamRead::kWait);
  return st;
}

const Fields kUnavailableTrailers = {{"grpc-status", "14"}, {"grpc-message", "busy"}};

// Which layer takes an attempt's end, and what is left of the call when none does.
TEST(DecideAfterAttempt, LayersInTheirOrder) {
  struct Case {
    const char* what;
    Answer answer;
    bool committed_before;  // a message of an earlier read committed the call
    Next next;
    StatusCode code;
  } cases[] = {
      {"refused unprocessed: sent again unseen", {{}, "", {}, true, NGHTTP2_REFUSED_STREAM},
       false, Next::kSendAgain, StatusCode::kUnavailable},
      {"trailers-only Unavailable: the policy retries",
       {With(kOkHeaders, "grpc-status", "14")}, false, Next::kRetry, StatusCode::kUnavailable},
      // Response headers commit the call: a retry would show the caller a second response.
      {"response headers, then Unavailable: committed, no retry",
       {kOkHeaders, "", kUnavailableTrailers}, false, Next::kEnd, StatusCode::kUnavailable},
      {"a message read earlier: committed, no retry", {With(kOkHeaders, "grpc-status", "14")},
       true, Next::kEnd, StatusCode::kUnavailable},
      {"a code the policy does not list", {With(kOkHeaders, "grpc-status", "5")}, false,
       Next::kEnd, StatusCode::kNotFound},
      {"OK", {With(kOkHeaders, "grpc-status", "0")}, false, Next::kEnd, StatusCode::kOk},
      {"a reset that is the service's answer", {kOkHeaders, "", {}, false, NGHTTP2_CANCEL}, false,
       Next::kEnd, StatusCode::kCancelled},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Status status;
    const std::shared_ptr<H2Stream> st = Attempt(c.answer, &status);
    Call call;
    call.policy.retry = RetryOnUnavailable();
    call.committed = c.committed_before;
    const AfterAttempt after =
        DecideAfterAttempt(&call, st.get(), &status, Clock::now(), nullptr, 0.5);
    EXPECT_EQ(after.next, c.next);
    EXPECT_EQ(status.code, c.code) << status.message;
    if (c.next == Next::kRetry) {
      EXPECT_EQ(after.pause, 50ms);  // half of the initial back-off, with 0.5 drawn
      EXPECT_EQ(call.retry.attempts, 2);
    }
  }
}

TEST(DecideAfterAttempt, RefusedSendsStopAtTheirLimitAndAtTheDeadline) {
  Status status;
  const std::shared_ptr<H2Stream> st =
      Attempt(Answer{{}, "", {}, true, NGHTTP2_REFUSED_STREAM}, &status);
  ASSERT_TRUE(st->refused);
  Call call;
  for (int i = 0; i < kMaxRefusedSends; ++i) {
    Status again = status;
    ASSERT_EQ(DecideAfterAttempt(&call, st.get(), &again, Clock::now(), nullptr, 0).next,
              Next::kSendAgain);
  }
  Status last = status;
  EXPECT_EQ(DecideAfterAttempt(&call, st.get(), &last, Clock::now(), nullptr, 0).next, Next::kEnd);
  EXPECT_EQ(last.code, StatusCode::kUnavailable);
  EXPECT_EQ(last.message.rfind("the service kept refusing the call (6 times; the last time: ", 0),
            0u)
      << last.message;

  Call late;
  late.policy.deadline = Clock::now() - 1ms;
  Status at_deadline = status;
  EXPECT_EQ(DecideAfterAttempt(&late, st.get(), &at_deadline, Clock::now(), nullptr, 0).next,
            Next::kEnd);
  EXPECT_EQ(at_deadline.code, StatusCode::kDeadlineExceeded);
}

// Every end counts for the throttle, with or without a policy; resends count for nobody.
TEST(DecideAfterAttempt, EndsCountForTheThrottle) {
  RetryThrottling t;
  t.max_tokens = 10;
  t.token_ratio = 1;
  RetryThrottle throttle = MakeRetryThrottle(t);
  throttle.milli = 5000;
  Status ok;
  const std::shared_ptr<H2Stream> st = Attempt(Answer{With(kOkHeaders, "grpc-status", "0")}, &ok);
  Call plain;
  DecideAfterAttempt(&plain, st.get(), &ok, Clock::now(), &throttle, 0);
  EXPECT_EQ(throttle.milli, 6000);

  Status refused;
  const std::shared_ptr<H2Stream> r =
      Attempt(Answer{{}, "", {}, true, NGHTTP2_REFUSED_STREAM}, &refused);
  DecideAfterAttempt(&plain, r.get(), &refused, Clock::now(), &throttle, 0);
  EXPECT_EQ(throttle.milli, 6000);

  Status failed;
  const std::shared_ptr<H2Stream> f =
      Attempt(Answer{With(kOkHeaders, "grpc-status", "14")}, &failed);
  Call with_policy;
  with_policy.policy.retry = RetryOnUnavailable();
  DecideAfterAttempt(&with_policy, f.get(), &failed, Clock::now(), &throttle, 0);
  EXPECT_EQ(throttle.milli, 5000);
}

// What the service sees of an attempt: the time left, and the attempts the policy made before.
TEST(AttemptHeaders, CarryTheDeadlineAndTheAttemptsBefore) {
  Call call;
  call.headers = Wire::kRequestHeaders;
  const Clock::time_point now = Clock::now();
  call.policy.deadline = now + 1500ms;
  call.retry.attempts = 3;

  Wire wire;
  wire.peer_.answer = Answer{With(kOkHeaders, "grpc-status", "0")};
  auto st = std::make_shared<H2Stream>();
  st->request = FrameMessage("req");
  std::string err;
  ASSERT_TRUE(StartH2Stream(&wire.client_, AttemptHeaders(call, now), st, &err)) << err;
  wire.Exchange();
  EXPECT_EQ(wire.peer_.request_headers["grpc-timeout"], "1500000u");
  EXPECT_EQ(wire.peer_.request_headers["grpc-previous-rpc-attempts"], "2");
  EXPECT_EQ(wire.peer_.request_headers["api-key"], "k");

  Call first;
  first.headers = Wire::kRequestHeaders;
  const H2Headers plain = AttemptHeaders(first, now);
  for (const auto& [name, value] : plain) {
    EXPECT_NE(name, "grpc-timeout");
    EXPECT_NE(name, "grpc-previous-rpc-attempts");
  }
}

TEST(DeadlinePassed, OnlyForAStreamThatHadNotEndedBeforeIt) {
  Call call;
  call.stream = std::make_shared<H2Stream>();
  const Clock::time_point now = Clock::now();
  EXPECT_FALSE(DeadlinePassed(call, now));  // no deadline
  call.policy.deadline = now - 1ms;
  EXPECT_TRUE(DeadlinePassed(call, now));
  call.stream->done = true;
  call.stream->ended_at = now - 2ms;  // the service ended it in time; the reader is late
  EXPECT_FALSE(DeadlinePassed(call, now));
  call.stream->ended_at = now;
  EXPECT_TRUE(DeadlinePassed(call, now));
}

// waitForReady keeps an attempt connecting on the back-off; without it one connection attempt
// has kConnectTimeout; neither passes the call's deadline.
TEST(NextConnectDeadline, FollowsWaitForReadyAndTheCallsDeadline) {
  const Clock::time_point now = Clock::now();
  Call call;
  ConnectSchedule plain;
  EXPECT_EQ(NextConnectDeadline(call, &plain, now, 0.5), now + kConnectTimeout);

  ConnectSchedule first;
  first.first = now + 3s;
  EXPECT_EQ(NextConnectDeadline(call, &first, now, 0.5), now + 3s);
  EXPECT_EQ(NextConnectDeadline(call, &first, now, 0.5), now + kConnectTimeout);  // once only

  call.policy.deadline = now + 2s;
  ConnectSchedule bounded;
  EXPECT_EQ(NextConnectDeadline(call, &bounded, now, 0.5), now + 2s);

  Call ready;
  ready.policy.wait_for_ready = true;
  ConnectSchedule backoff;
  const Deadline d = NextConnectDeadline(ready, &backoff, now, 0.5);
  EXPECT_EQ(backoff.next_start, now + 1s);  // gRPC's first back-off, no jitter
  EXPECT_GE(d, backoff.next_start);
}

}  // namespace
}  // namespace tesmor
