#include "api/tesmor.pb.h"

#include <gtest/gtest.h>

TEST(Api, ZeroValuedResponseEncodesToNothing) {
  CommitStreamResponse r;
  EXPECT_EQ(r.SerializeAsString(), "");
}
