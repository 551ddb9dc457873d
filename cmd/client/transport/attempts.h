// The ways a call is tried again, and the one place that decides how an attempt's end ends the
// call. The channel (channel.cc) runs the attempts; this unit says whether there is another.
//
// The layers of trying again, in their order; a later one sees an attempt's end only when the
// ones before let it go:
//  1. Transparent resend. The service did not process the request (it refused the stream, or
//     its GOAWAY left it out, before any response header; RFC 9113 8.7): sent again at once,
//     unseen by the caller and counted by nobody (not the retry policy, not its throttle), on
//     the same link when that still takes streams (REFUSED_STREAM) and on a new one otherwise
//     (GOAWAY); at most kMaxRefusedSends times, never past the deadline. Any other reset is
//     the service's answer: a commit is not sent twice.
//  2. The service config's retry policy (config/retry.h): counted attempts with back-off and
//     throttling, never once the call is committed (response headers or a message arrived),
//     each pause cut short by the call's deadline.
//  3. waitForReady: it only shapes how an attempt gets a connection. Without it a failed
//     connection attempt ends the attempt; with it another follows on gRPC's connection
//     back-off (config/connect_backoff.h) until one works or the deadline passes. With no
//     timeout in the config, that is for as long as the service stays away, as gRPC's own
//     clients do.
//  4. Above the channel, the push command's own attempts (cmd/client/push_attempts.h), each
//     a call of its own with all of the above: a retry policy of 3 attempts gives up to 9
//     requests.
//
// A call's end: the first cause that applies wins.
//  1. The call's deadline (the config's timeout): once it has passed and the stream had not
//     ended before it, the call ends DeadlineExceeded "Deadline Exceeded", whatever arrives
//     later; no pause and no connection attempt runs past it.
//  2. The caller's cancel (CancelCall, e.g. for a message that cannot be decoded): its status,
//     which also replaces an OK end whose messages were not all read (h2_session.h).
//  3. The stream's end as the session recorded it (h2_session.h: the service's status, a
//     reset, a lost connection, a body cut inside a message); the first end recorded stands.
//  4. A resend the service kept refusing: Unavailable "the service kept refusing the call".
//  5. No connection, or the channel closed: Unavailable with the reason.
// An end that is not OK then goes to the layers above, which may try again.
//
// Everything here runs on the program's thread, without the channel's lock.
#ifndef TESMOR_CMD_CLIENT_TRANSPORT_ATTEMPTS_H_
#define TESMOR_CMD_CLIENT_TRANSPORT_ATTEMPTS_H_

#include <chrono>
#include <memory>
#include <string>

#include "cmd/client/transport/config/call_policy.h"
#include "cmd/client/transport/config/connect_backoff.h"
#include "cmd/client/transport/config/retry.h"
#include "cmd/client/transport/h2_session.h"
#include "cmd/client/transport/link_error.h"
#include "cmd/client/transport/status.h"

namespace tesmor {

struct Channel;
struct Link;

/// One call: its policy, how far trying again has gone, and its current attempt's stream.
struct Call {
  Channel* channel = nullptr;
  CallPolicy policy;
  H2Headers headers;   // the request headers every attempt sends
  std::string framed;  // the request message, framed
  RetryState retry;
  bool committed = false;  // a response message arrived: never tried again
  int refused_sends = 0;   // sends the service refused unprocessed, sent again transparently
  // The current attempt.
  std::shared_ptr<Link> link;
  std::shared_ptr<H2Stream> stream;
};

/// How many times a call is sent again because the service refused it unprocessed.
inline constexpr int kMaxRefusedSends = 5;

/// The status of a call whose deadline passed.
extern const Status kDeadlineExceeded;

/// The headers of the call's next attempt: the call's own, then "grpc-timeout" (the time left
/// at `now`) when the call has a deadline, and "grpc-previous-rpc-attempts" when the retry
/// policy made attempts before this one.
H2Headers AttemptHeaders(const Call& call, std::chrono::steady_clock::time_point now);

/// Whether the call's deadline has ended it at `now`: it passed, and the stream had not ended
/// before it. A reader slower than the service thus meets the deadline too.
bool DeadlinePassed(const Call& call, std::chrono::steady_clock::time_point now);

enum class Next { kEnd, kSendAgain, kRetry };

struct AfterAttempt {
  Next next = Next::kEnd;
  std::chrono::nanoseconds pause{0};  // before a retry
  bool declined = false;  // kEnd: the retry policy decided against a retry
};

/// Decides what follows the attempt whose stream was `stream` (null: it never got one) and
/// that ended with `*status`, OK included, at `now`: layers 1 and 2 above. kEnd leaves the
/// call's end in `*status` (a resend the service kept refusing rewrites it). Counts the end
/// in `throttle` (null: no throttling) and updates the call's resend and retry counts.
/// `uniform01` (in [0, 1)) draws the back-off's jitter.
AfterAttempt DecideAfterAttempt(Call* call, const H2Stream* stream, Status* status,
                                std::chrono::steady_clock::time_point now, RetryThrottle* throttle,
                                double uniform01);

/// DecideAfterAttempt for the call's current attempt (which it lets go), traced, with its
/// pause taken. True: start the next attempt. False: `*status` is the call's end
/// (DeadlineExceeded when the deadline came during the pause).
bool TryAgain(Call* call, Status* status, RetryThrottle* throttle, double uniform01);

/// waitForReady's schedule of connection attempts for one attempt of a call.
struct ConnectSchedule {
  ConnectBackoff backoff;
  Deadline first = Deadline::max();  // the first connection attempt's deadline, when set
  std::chrono::steady_clock::time_point next_start;
};

/// The deadline of the connection attempt starting at `now`: the first one's when set (the
/// lookup before it counted against the same 20 s), with waitForReady the back-off's, else
/// kConnectTimeout; never past the call's deadline.
Deadline NextConnectDeadline(const Call& call, ConnectSchedule* schedule,
                             std::chrono::steady_clock::time_point now, double uniform01);

/// After a connection attempt failed with `why`: false with the attempt's end in `*status`
/// (DeadlineExceeded once the call's deadline passed, otherwise Unavailable with `why`); with
/// waitForReady, true after sleeping until the next connection attempt is due.
bool WaitToConnectAgain(const Call& call, const ConnectSchedule& schedule, const LinkError& why,
                        Status* status);

}  // namespace tesmor

#endif  // TESMOR_CMD_CLIENT_TRANSPORT_ATTEMPTS_H_
