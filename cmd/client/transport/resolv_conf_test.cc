#include "cmd/client/transport/resolv_conf.h"

#include <gtest/gtest.h>

namespace tesmor {
namespace {

TEST(ParseResolverLimits, AsGlibcReadsThem) {
  struct Case {
    const char* conf;
    const char* env;
    int timeout;
    int attempts;
  } cases[] = {
      {"nameserver 10.0.0.1\n", nullptr, 5, 2},
      {"options timeout:1 attempts:3\n", nullptr, 1, 3},
      {"options\ttimeout:2\noptions attempts:4 rotate\n", nullptr, 2, 4},
      {"options timeout:99 attempts:9\n", nullptr, 30, 5},
      {"options timeout:0 attempts:0\n", nullptr, 1, 1},
      {"options timeout:x attempts:\n", nullptr, 5, 2},
      {" options timeout:1\n#options attempts:1\noptionstimeout:1\n", nullptr, 5, 2},
      {"options timeout:1\n", "timeout:3 attempts:1", 3, 1},
      {"", "ndots:2", 5, 2},
  };
  for (const Case& c : cases) {
    ResolverLimits l = ParseResolverLimits(c.conf, c.env);
    EXPECT_EQ(l.timeout, std::chrono::seconds(c.timeout)) << c.conf;
    EXPECT_EQ(l.attempts, c.attempts) << c.conf;
  }
}

}  // namespace
}  // namespace tesmor
