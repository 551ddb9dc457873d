#include "cmd/client/transport/attempts.h"

#include <algorithm>
#include <optional>
#include <string_view>
#include <thread>
#include <utility>

#include "cmd/client/transport/config/grpc_timeout.h"
#include "cmd/client/transport/trace.h"

namespace tesmor {

using Clock = std::chrono::steady_clock;

const Status kDeadlineExceeded{StatusCode::kDeadlineExceeded, "Deadline Exceeded"};

H2Headers AttemptHeaders(const Call& call, Clock::time_point now) {
  H2Headers headers = call.headers;
  if (call.policy.deadline != Deadline::max()) {
    headers.emplace_back("grpc-timeout", GrpcTimeoutValue(call.policy.deadline - now));
  }
  if (call.retry.attempts > 1) {
    headers.emplace_back("grpc-previous-rpc-attempts", std::to_string(call.retry.attempts - 1));
  }
  return headers;
}

bool DeadlinePassed(const Call& call, Clock::time_point now) {
  if (call.policy.deadline == Deadline::max()) return false;
  if (call.stream->done && call.stream->ended_at < call.policy.deadline) return false;
  return now >= call.policy.deadline;
}

AfterAttempt DecideAfterAttempt(Call* call, const H2Stream* stream, Status* status,
                                Clock::time_point now, RetryThrottle* throttle, double uniform01) {
  // 1. Transparent resend.
  if (stream != nullptr && stream->refused) {
    if (now >= call->policy.deadline) {
      *status = kDeadlineExceeded;
      return AfterAttempt{};
    }
    if (call->refused_sends < kMaxRefusedSends) {
      ++call->refused_sends;
      return AfterAttempt{Next::kSendAgain};
    }
    *status = Status{StatusCode::kUnavailable,
                     "the service kept refusing the call (" +
                         std::to_string(call->refused_sends + 1) + " times; the last time: " +
                         status->message + ")"};
  }
  // 2. The retry policy; without one, the end only counts for the throttle.
  if (!call->policy.retry.has_value()) {
    if (throttle != nullptr) CountCallEnd(status->code, throttle);
    return AfterAttempt{};
  }
  const bool committed = call->committed || (stream != nullptr && stream->got_response_headers);
  std::optional<std::string_view> pushback;
  if (stream != nullptr && stream->fields.has_retry_pushback) {
    pushback = stream->fields.retry_pushback;
  }
  const RetryDecision decision =
      DecideRetry(*call->policy.retry, AttemptEnd{status->code, committed, pushback}, uniform01,
                  &call->retry, throttle);
  if (!decision.retry) return AfterAttempt{Next::kEnd, {}, true};
  return AfterAttempt{Next::kRetry, decision.pause};
}

bool TryAgain(Call* call, Status* status, RetryThrottle* throttle, double uniform01) {
  const std::shared_ptr<H2Stream> stream = std::move(call->stream);
  const std::string ended = status->message;
  const AfterAttempt after =
      DecideAfterAttempt(call, stream.get(), status, Clock::now(), throttle, uniform01);
  switch (after.next) {
    case Next::kSendAgain:
      TraceRetry("transparent resend " + std::to_string(call->refused_sends) + " of " +
                 std::to_string(kMaxRefusedSends) + ": the service did not process the call (" +
                 ended + ")");
      return true;
    case Next::kRetry: {
      TraceRetry("retry policy: attempt " + std::to_string(call->retry.attempts) + " after " +
                 TraceMs(after.pause) + " (" + StatusText(*status) + ")");
      const Deadline wake = Clock::now() + after.pause;
      std::this_thread::sleep_until(std::min(wake, call->policy.deadline));
      if (wake > call->policy.deadline) {
        *status = kDeadlineExceeded;
        return false;
      }
      return true;
    }
    case Next::kEnd:
      if (after.declined && !status->ok()) {
        TraceRetry("retry policy: no retry after " + StatusText(*status));
      }
      return false;
  }
  return false;
}

Deadline NextConnectDeadline(const Call& call, ConnectSchedule* schedule, Clock::time_point now,
                             double uniform01) {
  const ConnectAttemptTimes times = NextConnectAttempt(&schedule->backoff, now, uniform01);
  schedule->next_start = times.next_start;
  Deadline deadline = call.policy.wait_for_ready ? times.connect_deadline : now + kConnectTimeout;
  if (schedule->first != Deadline::max()) deadline = std::exchange(schedule->first, Deadline::max());
  return std::min(deadline, call.policy.deadline);
}

bool WaitToConnectAgain(const Call& call, const ConnectSchedule& schedule, const LinkError& why,
                        Status* status) {
  if (Clock::now() >= call.policy.deadline) {
    TraceRetry("the call's deadline passed while connecting");
    *status = kDeadlineExceeded;
    return false;
  }
  *status = Status{StatusCode::kUnavailable, Describe(why)};
  if (!call.policy.wait_for_ready) return false;
  TraceRetry("waitForReady: no connection (" + Describe(why) + "); next attempt in " +
             TraceMs(schedule.next_start - Clock::now()));
  std::this_thread::sleep_until(std::min(schedule.next_start, call.policy.deadline));
  return true;
}

}  // namespace tesmor
