// Push's attempts and pauses, run with fake steps: every line, every pause, in order.
#include "cmd/client/push_attempts.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tesmor {
namespace {

using namespace std::chrono_literals;

// Runs the attempts with `outcomes` in turn; returns what happened as one list of lines and
// pauses, and the text the process would end with ("" when push completed).
std::vector<std::string> RunWith(const std::vector<PushAttempt>& outcomes, std::string* ending) {
  std::vector<std::string> seen;
  size_t next = 0;
  PushSteps steps;
  steps.attempt = [&](Status* status) {
    *status = Status{StatusCode::kUnavailable, "down"};
    return outcomes.at(next++);
  };
  steps.write = [&](std::string_view line) { seen.emplace_back(line); };
  steps.pause = [&](std::chrono::milliseconds p) {
    seen.push_back("pause " + std::to_string(p.count()) + " ms");
  };
  const char* end = RunPushAttempts(steps);
  *ending = end == nullptr ? "" : end;
  return seen;
}

constexpr char kError[] = "rpc error: code = Unavailable desc = down\n";

TEST(PushAttempts, PausesTwoSecondsAfterAnOpenFailureAndOneAfterABrokenStream) {
  std::string ending;
  EXPECT_EQ(RunWith({PushAttempt::kOpenFailed, PushAttempt::kStreamBroken, PushAttempt::kComplete},
                &ending),
            (std::vector<std::string>{"Push attempt 1/3...\n", std::string("Push error: ") + kError,
                                      "pause 2000 ms", "Push attempt 2/3...\n",
                                      std::string("Stream receive error: ") + kError,
                                      "pause 1000 ms", "Push attempt 3/3...\n",
                                      "Push complete.\n"}));
  EXPECT_EQ(ending, "");
}

TEST(PushAttempts, GivesUpAfterThree) {
  std::string ending;
  const std::vector<std::string> opens =
      RunWith({PushAttempt::kOpenFailed, PushAttempt::kOpenFailed, PushAttempt::kOpenFailed}, &ending);
  EXPECT_EQ(ending, "Push failed after retries.");
  EXPECT_EQ(opens.back(), std::string("Push error: ") + kError);  // no pause after the last

  const std::vector<std::string> broken = RunWith(
      {PushAttempt::kStreamBroken, PushAttempt::kStreamBroken, PushAttempt::kStreamBroken},
      &ending);
  EXPECT_EQ(ending, "Stream receive failed after retries.");
  EXPECT_EQ(broken.back(), "pause 1000 ms");
  EXPECT_EQ(broken.size(), 9u);
}

}  // namespace
}  // namespace tesmor
