#include "pkg/util/text.h"

#include <gtest/gtest.h>

namespace tesmor {
namespace {

TEST(Text, TrimHexValueLower) {
  EXPECT_EQ(Trim(" \t a b\t "), "a b");
  EXPECT_EQ(Trim("\na\r"), "\na\r");  // blanks only: line ends are the caller's business
  EXPECT_EQ(Trim("  "), "");
  EXPECT_EQ(HexValue('0'), 0);
  EXPECT_EQ(HexValue('9'), 9);
  EXPECT_EQ(HexValue('a'), 10);
  EXPECT_EQ(HexValue('F'), 15);
  for (char c : {'g', 'G', '/', ':', '@', '`', ' ', '\xff'}) EXPECT_EQ(HexValue(c), -1) << c;
  EXPECT_EQ(Lower("Name Or SERVICE \xc3\x89"), "name or service \xc3\x89");
}

}  // namespace
}  // namespace tesmor
