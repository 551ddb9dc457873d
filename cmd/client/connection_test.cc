/*
 * Pins the text form of a status: "Canceled" has one l, an empty message leaves a trailing space,
 * and an unnamed code shows its number.
 */
#include <gtest/gtest.h>

#include "cmd/client/transport/status.h"

namespace tesmor {
namespace {

TEST(StatusText, UsesStandardCodeNames) {
  EXPECT_EQ(StatusText(Status{StatusCode::kCancelled, "x"}),
            "rpc error: code = Canceled desc = x");
  EXPECT_EQ(StatusText(Status{StatusCode::kResourceExhausted, ""}),
            "rpc error: code = ResourceExhausted desc = ");
  EXPECT_EQ(StatusText(Status{static_cast<StatusCode>(42), "odd"}),
            "rpc error: code = Code(42) desc = odd");
}

}  // namespace
}  // namespace tesmor
