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

namespace tesmor {
namespace {

TEST(ConnectRequest, NamesTheTargetAndAuthorizesWhenTheSettingHasUserInfo) {
  Proxy plain;
  EXPECT_EQ(ConnectRequest(plain, "10.0.0.1:6060"),
            "CONNECT 10.0.0.1:6060 HTTP/1.1\r\nHost: 10.0.0.1:6060\r\n\r\n");
  Proxy with_user;
  std::string err;
  ASSERT_TRUE(ParseProxy("http://ann:pw@proxy:3128", &with_user, &err)) << err;
  EXPECT_EQ(ConnectRequest(with_user, "[fd00::1]:6060"),
            "CONNECT [fd00::1]:6060 HTTP/1.1\r\nHost: [fd00::1]:6060\r\n"
            "Proxy-Authorization: Basic YW5uOnB3\r\n\r\n");
}

TEST(ConnectAnswerEnd, FindsTheBlankLineAcrossReads) {
  EXPECT_EQ(ConnectAnswerEnd("HTTP/1.1 200 OK\r\n", 0), std::string::npos);
  const std::string whole = "HTTP/1.1 200 OK\r\n\r\nTLS";
  EXPECT_EQ(ConnectAnswerEnd(whole, 0), whole.size() - 3);
  // The blank line split between two reads: 17 bytes were searched before.
  EXPECT_EQ(ConnectAnswerEnd(whole, 17), whole.size() - 3);
}

TEST(ReadConnectAnswer, OpensOnlyOn200AndNamesA407sChallengeWithoutItsSecrets) {
  struct Case {
    const char* header;
    bool open;
    const char* error;
    const char* challenge;
  } cases[] = {
      {"HTTP/1.1 200 Connection established\r\n\r\n", true, "", ""},
      {"HTTP/1.0 200\r\n\r\n", true, "", ""},
      {"HTTP/1.1 2000 odd\r\n\r\n", false, "answered 2000 odd", ""},
      {"HTTP/2 200\r\n\r\n", false, "answered 200", ""},
      {"HTTP/1.1 403 Forbidden\r\n\r\n", false, "answered 403 Forbidden", ""},
      {"HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic "
       "realm=\"corp proxy\"\r\n\r\n",
       false, "answered 407 Proxy Authentication Required", "Basic realm=\"corp proxy\""},
      {"HTTP/1.1 407 Auth\r\nproxy-authenticate: Digest realm=\"r\", nonce=\"s3cret\", "
       "qop=\"auth\"\r\nProxy-Authenticate: Negotiate\r\nVia: x\r\n\r\n",
       false, "answered 407 Auth", "Digest realm=\"r\", Negotiate"},
      {"HTTP/1.1 407 Auth\r\nProxy-Authenticate: Basic realm=corp, charset=UTF-8\r\n\r\n", false,
       "answered 407 Auth", "Basic realm=corp"},
  };
  for (const Case& c : cases) {
    const ConnectAnswer a = ReadConnectAnswer(c.header);
    EXPECT_EQ(a.open, c.open) << c.header;
    EXPECT_EQ(a.error, c.error) << c.header;
    EXPECT_EQ(a.challenge, c.challenge) << c.header;
  }
}

TEST(ProxyRoute, SaysWhyAnAddressGoesThroughTheProxyOrNot) {
  ProxySetting setting;
  setting.variable = "HTTPS_PROXY";
  std::string err;
  ASSERT_TRUE(ParseProxy("http://ann:pw@proxy:3128", &setting.proxy, &err)) << err;
  struct Case {
    const char* no_proxy;
    const char* address;
    const char* route;
  } cases[] = {
      {"", "10.0.0.1", "10.0.0.1 goes through proxy:3128 (HTTPS_PROXY): no NO_PROXY is set"},
      {"10.1.0.0/16", "10.0.0.1",
       "10.0.0.1 goes through proxy:3128 (HTTPS_PROXY): no NO_PROXY entry holds it (NO_PROXY "
       "10.1.0.0/16)"},
      {"svc.example, 10.0.0.0/8", "10.0.0.1",
       "NO_PROXY entry 10.0.0.0/8 holds 10.0.0.1: dialled directly, not through proxy:3128 "
       "(HTTPS_PROXY)"},
      {"svc.example", "10.0.0.1",
       "10.0.0.1 goes through proxy:3128 (HTTPS_PROXY): no NO_PROXY entry holds it (NO_PROXY "
       "svc.example); the entry svc.example is a host name, and entries are matched against the "
       "resolved address only"},
      {"", "127.0.0.1",
       "127.0.0.1 is a loopback address: dialled directly, never through proxy:3128 "
       "(HTTPS_PROXY)"},
      {"*", "::1", "::1 is a loopback address: dialled directly, never through proxy:3128 (HTTPS_PROXY)"},
  };
  for (const Case& c : cases) {
    setting.no_proxy = c.no_proxy;
    const std::string route = ProxyRoute(setting, c.address);
    EXPECT_EQ(route, c.route);
    EXPECT_EQ(route.find("ann"), std::string::npos);
  }
  EXPECT_EQ(ProxyRoute(ProxySetting{}, "10.0.0.1"), "");
}

}  // namespace
}  // namespace tesmor
