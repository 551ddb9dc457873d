/*
 * Checks the header text where the unit changes, where rounding shows and at both ends of the
 * input range.
 */
#include "cmd/client/transport/config/grpc_timeout.h"

#include <gtest/gtest.h>

namespace tesmor {
namespace {

using namespace std::chrono_literals;

// 30,000 hours is 108,000,000 seconds, which is nine digits, so that case moves on to minutes.
TEST(GrpcTimeoutValue, FinestUnitInEightDigitsRoundedUp) {
  struct Case {
    std::chrono::nanoseconds left;
    const char* want;
  } cases[] = {
      {1ns, "1n"},
      {99'999'999ns, "99999999n"},
      {100'000'000ns, "100000u"},
      {100'000'001ns, "100001u"},  // rounded up, never down
      {1500ms, "1500000u"},
      {100s, "100000m"},
      {2h, "7200000m"},
      {std::chrono::hours(30'000), "1800000M"},
      {std::chrono::nanoseconds::max(), "2562048H"},
      {0ns, "1n"},
      {-5s, "1n"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(GrpcTimeoutValue(c.left), c.want) << c.left.count();
  }
}

}  // namespace
}  // namespace tesmor
