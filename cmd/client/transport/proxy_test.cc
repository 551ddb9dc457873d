#include "cmd/client/transport/proxy.h"

#include <gtest/gtest.h>

namespace tesmor {
namespace {

TEST(ParseProxy, HostPortAndAuthorization) {
  struct Case {
    const char* value;
    const char* host;
    int port;
    const char* display;
    const char* authorization;
  } cases[] = {
      {"proxy:3128", "proxy", 3128, "proxy:3128", ""},
      {" http://proxy:3128/ ", "proxy", 3128, "proxy:3128", ""},
      {"HTTP://proxy", "proxy", 80, "proxy:80", ""},
      {"http://proxy:", "proxy", 80, "proxy:80", ""},
      {"http://proxy:3128?x#y", "proxy", 3128, "proxy:3128", ""},
      {"user:pw@proxy:3128", "proxy", 3128, "proxy:3128", "Basic dXNlcjpwdw=="},
      {"http://us%40er:p%3aw@10.0.0.1:8080", "10.0.0.1", 8080, "10.0.0.1:8080",
       "Basic dXNAZXI6cDp3"},
      {"http://user@[fd00::1]:3128", "fd00::1", 3128, "[fd00::1]:3128", "Basic dXNlcjo="},
      {"http://[fd00::1]", "fd00::1", 80, "[fd00::1]:80", ""},
      {"fd00::1", "fd00::1", 80, "[fd00::1]:80", ""},
      // A password written unencoded: everything up to the last '@' is user info, whatever
      // it holds ("ann:pa/ss@x?#" here).
      {"http://ann:pa/ss@host:3128", "host", 3128, "host:3128", "Basic YW5uOnBhL3Nz"},
      {"http://ann:pa/ss@x?#@host:3128/path", "host", 3128, "host:3128",
       "Basic YW5uOnBhL3NzQHg/Iw=="},
      {"ann:a://b@host", "host", 80, "host:80", "Basic YW5uOmE6Ly9i"},
  };
  for (const auto& c : cases) {
    Proxy proxy;
    std::string err;
    ASSERT_TRUE(ParseProxy(c.value, &proxy, &err)) << c.value << ": " << err;
    EXPECT_EQ(proxy.host, c.host) << c.value;
    EXPECT_EQ(proxy.port, c.port) << c.value;
    EXPECT_EQ(proxy.display, c.display) << c.value;
    EXPECT_EQ(proxy.authorization, c.authorization) << c.value;
  }
}

// The error says what is wrong and never shows what stood before an '@'.
TEST(ParseProxy, RefusesWhatIsNotAnHttpProxyUrl) {
  struct Case {
    const char* value;
    const char* err;
  } cases[] = {
      {"", "it names no host"},
      {"http://ann:secret@", "it names no host"},
      {"http://ann:secret@:3128", "it names no host"},
      {"http://ann:pa/ss@host:31x8", "the port is not a number from 1 to 65535"},
      {"ann:secret@host:65536", "the port is not a number from 1 to 65535"},
      {"ann:secret@host:0", "the port is not a number from 1 to 65535"},
      {"ann:secret@host:99999999999", "the port is not a number from 1 to 65535"},
      {"https://ann:secret@host:3128", "an https:// proxy is not supported: name an http:// one"},
      {"socks5://ann:secret@host:1080", "the scheme is not http://, the only one supported"},
      {"ann://secret@host", "the scheme is not http://, the only one supported"},
      {"ann:secret@[fd00::1", "the IPv6 address lacks its ']'"},
      {"ann:secret@[fd00::1]x", "only a port may follow the IPv6 address"},
      {"ann:secret@[10.0.0.1]:80", "the host in brackets is not an IPv6 address"},
      {"ann:secret@fd00::1:3128x", "an IPv6 address needs brackets, as in http://[fd00::1]:3128"},
      {"ann:secret@ho st:3128", "the host holds white space or a control character"},
  };
  for (const auto& c : cases) {
    Proxy proxy;
    std::string err;
    EXPECT_FALSE(ParseProxy(c.value, &proxy, &err)) << c.value;
    EXPECT_EQ(err, c.err) << c.value;
    EXPECT_EQ(err.find("ann"), std::string::npos) << err;
    EXPECT_EQ(err.find("secret"), std::string::npos) << err;
  }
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
      {"[fd12::1]", "fd12::1", true},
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
  EXPECT_FALSE(IsLoopback("localhost"));
}

}  // namespace
}  // namespace tesmor
