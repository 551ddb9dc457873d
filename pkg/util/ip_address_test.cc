#include "pkg/util/ip_address.h"

#include <gtest/gtest.h>

#include <string>

namespace tesmor {
namespace {

TEST(ParseIpAddress, NumericAddressesOnly) {
  IpAddress a;
  ASSERT_TRUE(ParseIpAddress("10.1.2.255", &a));
  EXPECT_TRUE(a.v4);
  EXPECT_EQ(a.bytes, (std::array<unsigned char, 16>{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff,
                                                    10, 1, 2, 255}));
  ASSERT_TRUE(ParseIpAddress("fd00::1:2", &a));
  EXPECT_FALSE(a.v4);
  EXPECT_EQ(a.bytes, (std::array<unsigned char, 16>{0xfd, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                                                    1, 0, 2}));
  for (const std::string& text : std::initializer_list<std::string>{
           "", "localhost", "1.2.3", "1.2.3.256", "1.2.3.4:80", "[::1]", "fe80::1%eth0", " ::1",
        "10.0.0.0/8", std::string("1.2.3.4\0x", 9)}) {
    EXPECT_FALSE(ParseIpAddress(text, &a)) << text;
    EXPECT_FALSE(IsIpAddress(text)) << text;
  }
  EXPECT_TRUE(IsIpAddress("::ffff:10.0.0.1"));
}

TEST(SamePrefix, ComparesLeadingBits) {
  IpAddress a, b;
  ASSERT_TRUE(ParseIpAddress("10.1.128.1", &a));
  ASSERT_TRUE(ParseIpAddress("10.1.191.9", &b));
  EXPECT_TRUE(SamePrefix(a, b, 96 + 18));  // 10.1.128.0/18
  EXPECT_FALSE(SamePrefix(a, b, 96 + 19));
  EXPECT_TRUE(SamePrefix(a, b, 0));
  EXPECT_TRUE(SamePrefix(a, a, 128));
}

}  // namespace
}  // namespace tesmor
