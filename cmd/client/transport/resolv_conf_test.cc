#include "cmd/client/transport/resolv_conf.h"

#include <gtest/gtest.h>
#include <netdb.h>

#include <string>
#include <vector>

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

TEST(ParseNameservers, AsGlibcReadsThem) {
  struct Case {
    const char* conf;
    std::vector<std::string> want;
  } cases[] = {
      {"nameserver 10.0.0.1\n", {"10.0.0.1"}},
      {"nameserver\t10.0.0.1  \nnameserver fd00::53\n", {"10.0.0.1", "fd00::53"}},
      {"nameserver fe80::1%eth0\n", {"fe80::1%eth0"}},
      {"nameserver 10.0.0.1;first\nnameserver 10.0.0.2 # second\n", {"10.0.0.1", "10.0.0.2"}},
      // Three at most.
      {"nameserver 10.0.0.1\nnameserver 10.0.0.2\nnameserver 10.0.0.3\nnameserver 10.0.0.4\n",
       {"10.0.0.1", "10.0.0.2", "10.0.0.3"}},
      // Not numeric, not a nameserver line, or commented out: skipped.
      {"nameserver dns.example\nnameserver 10.0.0.1%eth0\nnameserver 10.0.0.2\n", {"10.0.0.2"}},
      {" nameserver 10.0.0.1\n#nameserver 10.0.0.2\nnameservers 10.0.0.3\nnameserver\n"
       "nameserver 10.0.0.4\r\n",
       {"10.0.0.4"}},
      // None: the loopback address.
      {"search example.org\noptions ndots:2\n", {"127.0.0.1"}},
      {"", {"127.0.0.1"}},
  };
  for (const Case& c : cases) EXPECT_EQ(ParseNameservers(c.conf), c.want) << c.conf;
}

TEST(NameserverList, OneOrSeveral) {
  EXPECT_EQ(NameserverList({"127.0.0.1"}), "nameserver 127.0.0.1");
  EXPECT_EQ(NameserverList({"10.0.0.1", "fd00::53"}), "nameservers 10.0.0.1, fd00::53");
}

// Only a temporary failure that waited out a whole per-server timeout is the nameservers'
// silence: a SERVFAIL ends the lookup at once with the same EAI_AGAIN.
TEST(NoAnswerNote, OnlyForATemporaryFailureThatWaited) {
  using std::chrono::milliseconds;
  const SystemResolver one{{"127.0.0.1"}, ResolverLimits{std::chrono::seconds(1), 2}};
  const SystemResolver two{{"10.0.0.1", "10.0.0.2"}, ResolverLimits{}};
  struct Case {
    int rc;
    milliseconds took;
    const SystemResolver& resolver;
    const char* want;
  } cases[] = {
      {EAI_AGAIN, milliseconds(1001), one, " (no answer in time from nameserver 127.0.0.1)"},
      {EAI_AGAIN, milliseconds(2003), one, " (no answer in time from nameserver 127.0.0.1)"},
      {EAI_AGAIN, milliseconds(10010), two,
       " (no answer in time from nameservers 10.0.0.1, 10.0.0.2)"},
      {EAI_AGAIN, milliseconds(5), one, ""},
      {EAI_AGAIN, milliseconds(4000), two, ""},
      {EAI_NONAME, milliseconds(3000), one, ""},
      {EAI_FAIL, milliseconds(3000), one, ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(NoAnswerNote(c.rc, c.took, c.resolver), c.want) << c.rc << " " << c.took.count();
  }
}

}  // namespace
}  // namespace tesmor
