// Push's own attempts, above the channel: up to three, each a call of its own, with a pause
// after each failed one (2 s when the call could not be opened, 1 s when its stream broke).
// runPush (push.cc) runs them with the real call, standard output and sleep; the steps are
// handed in so that a test can run the schedule without a service or a clock.
#ifndef TESMOR_CMD_CLIENT_PUSH_ATTEMPTS_H_
#define TESMOR_CMD_CLIENT_PUSH_ATTEMPTS_H_

#include <chrono>
#include <functional>
#include <string_view>

#include "cmd/client/transport/status.h"

namespace tesmor {

inline constexpr int maxRetries = 3;
inline constexpr std::chrono::milliseconds kPauseAfterOpenFailure{2000};
inline constexpr std::chrono::milliseconds kPauseAfterBrokenStream{1000};

enum class PushAttempt { kComplete, kOpenFailed, kStreamBroken };

struct PushSteps {
  std::function<PushAttempt(Status*)> attempt;  // one attempt; a failure's status in *status
  std::function<void(std::string_view)> write;  // a line to standard output
  std::function<void(std::chrono::milliseconds)> pause;
};

/// Runs the attempts, writing each one's lines as they happen. Returns null when one
/// completed, otherwise the text the process ends with ("Push failed after retries.",
/// "Stream receive failed after retries.").
const char* RunPushAttempts(const PushSteps& steps);

}  // namespace tesmor

#endif  // TESMOR_CMD_CLIENT_PUSH_ATTEMPTS_H_
