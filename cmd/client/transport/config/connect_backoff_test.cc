#include "cmd/client/transport/config/connect_backoff.h"

#include <gtest/gtest.h>

namespace tesmor {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using Clock = std::chrono::steady_clock;

// With the jitter at its middle (0.5 gives none): 1 s, 1.6 s, 2.56 s, ... up to 120 s; each
// attempt gets at least 20 s.
TEST(ConnectBackoff, Schedule) {
  ConnectBackoff b;
  Clock::time_point t0{};
  std::vector<milliseconds> waits;
  std::vector<milliseconds> timeouts;
  Clock::time_point now = t0;
  for (int i = 0; i < 14; ++i) {
    ConnectAttemptTimes t = NextConnectAttempt(&b, now, 0.5);
    waits.push_back(std::chrono::duration_cast<milliseconds>(t.next_start - now));
    timeouts.push_back(std::chrono::duration_cast<milliseconds>(t.connect_deadline - now));
    now = t.next_start;
  }
  EXPECT_EQ(waits[0], milliseconds(1000));
  EXPECT_EQ(waits[1], milliseconds(1600));
  EXPECT_EQ(waits[2], milliseconds(2560));
  EXPECT_EQ(waits[3], milliseconds(4096));
  EXPECT_EQ(waits[11], milliseconds(120000));  // 1.6^11 = 175.9: held at 120 s
  EXPECT_EQ(waits[13], milliseconds(120000));
  EXPECT_EQ(timeouts[0], seconds(20));
  EXPECT_EQ(timeouts[6], seconds(20));  // 1.6^6 = 16.8 s: the attempt still gets 20 s
  EXPECT_EQ(timeouts[7], waits[7]);     // 1.6^7 = 26.8 s: it gets until the next start
  EXPECT_EQ(timeouts[13], seconds(120));
}

TEST(ConnectBackoff, JitterIsTwentyPercentEitherWay) {
  for (auto [u, want] : {std::pair{0.0, milliseconds(1280)}, std::pair{0.5, milliseconds(1600)},
                         std::pair{1.0, milliseconds(1920)}}) {
    ConnectBackoff b;
    Clock::time_point now{};
    now = NextConnectAttempt(&b, now, u).next_start;  // the first wait has no jitter
    EXPECT_EQ(now - Clock::time_point{}, seconds(1));
    ConnectAttemptTimes t = NextConnectAttempt(&b, now, u);
    EXPECT_EQ(std::chrono::duration_cast<milliseconds>(t.next_start - now), want) << u;
  }
}

}  // namespace
}  // namespace tesmor
