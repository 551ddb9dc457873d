#include <gtest/gtest.h>

#include "cmd/client/metadata.h"
#include "cmd/client/transport/proxy.h"
#include "cmd/client/transport/status.h"

namespace tesmor {
namespace {

TEST(BasicCredential, EncodesUserColonPassword) {
  EXPECT_EQ(BasicCredential("", ""), "Basic Og==");
  EXPECT_EQ(BasicCredential("user", "pass"), "Basic dXNlcjpwYXNz");
  EXPECT_EQ(BasicCredential("a:b", "p w\xff"), "Basic YTpiOnAgd/8=");
}

TEST(StatusText, UsesStandardCodeNames) {
  EXPECT_EQ(StatusText(Status{StatusCode::kCancelled, "x"}),
            "rpc error: code = Canceled desc = x");
  EXPECT_EQ(StatusText(Status{StatusCode::kResourceExhausted, ""}),
            "rpc error: code = ResourceExhausted desc = ");
  EXPECT_EQ(StatusText(Status{static_cast<StatusCode>(42), "odd"}),
            "rpc error: code = Code(42) desc = odd");
}

TEST(ParseProxy, AddressAndAuthorization) {
  struct Case {
    const char* value;
    const char* address;
    const char* authorization;
  } cases[] = {
      {"proxy:3128", "proxy:3128", ""},
      {"http://proxy:3128", "proxy:3128", ""},
      {"http://proxy:3128/", "proxy:3128", ""},
      {"http://proxy", "proxy:80", ""},
      {"user:pw@proxy:3128", "proxy:3128", "Basic dXNlcjpwdw=="},
      {"http://us%40er:p%3aw@10.0.0.1:8080", "10.0.0.1:8080", "Basic dXNAZXI6cDp3"},
      {"http://user@[fd00::1]:3128", "[fd00::1]:3128", "Basic dXNlcjo="},
      {"http://[fd00::1]", "[fd00::1]:80", ""},
  };
  for (const auto& c : cases) {
    Proxy proxy;
    ASSERT_TRUE(ParseProxy(c.value, &proxy)) << c.value;
    EXPECT_EQ(proxy.address, c.address) << c.value;
    EXPECT_EQ(proxy.authorization, c.authorization) << c.value;
  }
  Proxy none;
  EXPECT_FALSE(ParseProxy("", &none));
  EXPECT_FALSE(ParseProxy("  ", &none));
}

TEST(NoProxy, MatchesTheResolvedAddressOnly) {
  struct Case {
    const char* no_proxy;
    const char* address;
    bool exempt;
  } cases[] = {
      {"service.example", "10.1.2.3", false},  // host names never match
      {"10.1.2.3", "10.1.2.3", true},
      {"10.1.2.4", "10.1.2.3", false},
      {"other, 10.1.2.3 ", "10.1.2.3", true},
      {"10.0.0.0/8", "10.1.2.3", true},
      {"10.0.0.0/16", "10.1.2.3", false},
      {"0.0.0.0/0", "10.1.2.3", true},
      {"10.0.0.0/33", "10.1.2.3", false},
      {"fd00::/8", "fd12::1", true},
      {"fd00::/8", "10.1.2.3", false},
      {"*", "10.1.2.3", true},
      {"", "10.1.2.3", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(NoProxyExempts(c.no_proxy, c.address), c.exempt) << c.no_proxy << " " << c.address;
  }
}

TEST(IsLoopback, V4AndV6) {
  EXPECT_TRUE(IsLoopback("127.0.0.1"));
  EXPECT_TRUE(IsLoopback("127.9.9.9"));
  EXPECT_TRUE(IsLoopback("::1"));
  EXPECT_FALSE(IsLoopback("10.0.0.1"));
  EXPECT_FALSE(IsLoopback("::2"));
}

}  // namespace
}  // namespace tesmor
