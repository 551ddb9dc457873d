// The route through an HTTPS proxy end to end: build/tesmor reaching the stand-in through
// tesmor-connect-proxy, or directly when NO_PROXY exempts the service's address. Loopback is
// never proxied, so the test moves into network and mount namespaces of its own, puts the
// service on a non-loopback address there and names it in a private /etc/hosts.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sched.h>
#include <string>
#include <string_view>
#include <sys/mount.h>
#include <vector>

#include "tests/support/run.h"
#include "tests/support/stand_in.h"

namespace tesmor::testing {
namespace {

constexpr char kApiKey[] = "3f2b8c1e-9a4d-4e6f-8b7a-1c2d3e4f5a6b";
constexpr char kServiceName[] = "tesmor.test";
constexpr char kServiceAddress[] = "10.77.0.1";
constexpr char kProxyAddress[] = "127.0.0.1:3128";

// The value of header `name` (any case) in the first request head of `record`, or "(none)".
std::string HeaderValue(const std::string& record, std::string_view name) {
  std::string_view head(record);
  head = head.substr(0, head.find("\r\n\r\n"));
  size_t pos = 0;
  while ((pos = head.find("\r\n", pos)) != std::string_view::npos) {
    pos += 2;
    std::string_view line = head.substr(pos, head.find("\r\n", pos) - pos);
    size_t colon = line.find(':');
    if (colon != name.size() || !std::equal(name.begin(), name.end(), line.begin(),
                                            [](unsigned char a, unsigned char b) {
                                              return std::tolower(a) == std::tolower(b);
                                            })) {
      continue;
    }
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    return std::string(value);
  }
  return "(none)";
}

class ProxyTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Namespaces of this process alone, so that nothing below reaches the machine's network
    // or its /etc/hosts; children started from here share them.
    if (unshare(CLONE_NEWNET | CLONE_NEWNS) != 0) {
      skip_reason_ = new std::string(std::string("cannot make namespaces: ") + strerror(errno));
      return;
    }
    ASSERT_EQ(mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0) << strerror(errno);
    // The service address sits on the namespace's loopback device, which needs no other
    // device type: the client judges loopback by the address alone.
    ASSERT_EQ(std::system((std::string("ip link set lo up && ip addr add ") + kServiceAddress +
                           "/32 dev lo")
                              .c_str()),
              0);
    pki_ = new std::string(MakeTempDir());
    MakePki(*pki_, kServiceName);
    std::string hosts = *pki_ + "/hosts";
    WriteFile(hosts,
              std::string("127.0.0.1 localhost\n") + kServiceAddress + " " + kServiceName + "\n");
    ASSERT_EQ(mount(hosts.c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr), 0) << strerror(errno);
  }

  void SetUp() override {
    if (skip_reason_ != nullptr) GTEST_SKIP() << *skip_reason_;
    ASSERT_NE(pki_, nullptr);
    dir_ = MakeTempDir();
  }

  Env ClientEnv(const Env& extra) const {
    Env env{{"HOME", dir_},
            {"PATH", "/usr/bin:/bin"},
            {"TESMOR_CERT_DIR", *pki_},
            {"TESMOR_SERVICE_NAME", kServiceName},
            {"TESMOR_API_KEY", kApiKey}};
    env.insert(extra.begin(), extra.end());
    return env;
  }

  static std::string* pki_;
  static std::string* skip_reason_;
  std::string dir_;
};

std::string* ProxyTest::pki_ = nullptr;
std::string* ProxyTest::skip_reason_ = nullptr;

TEST_F(ProxyTest, TunnelsUnlessTheAddressIsExempt) {
  WriteFile(dir_ + "/scenario", "commit\nsend 0 done\\n\nend ok\n");
  Server service({StandInPath(), "-listen", std::string(kServiceAddress) + ":6060", "-cert",
                  *pki_ + "/server/server.crt", "-key", *pki_ + "/server/server.key", "-ca",
                  *pki_ + "/cert/root_ca.crt", "-scenario", dir_ + "/scenario"});

  const std::string with_user = std::string("http://user:pw@") + kProxyAddress;
  const std::string basic = "Basic dXNlcjpwdw==";
  struct Case {
    std::string what;
    Env env;
    int proxy_status;
    bool tunneled;
    std::string authorization;  // the Proxy-Authorization the proxy must get
  } cases[] = {
      {"user and password", {{"HTTPS_PROXY", with_user}}, 200, true, basic},
      {"no scheme, no user", {{"HTTPS_PROXY", kProxyAddress}}, 200, true, "(none)"},
      {"lower case", {{"https_proxy", with_user}}, 200, true, basic},
      {"host name entries never match",
       {{"HTTPS_PROXY", with_user}, {"NO_PROXY", kServiceName}}, 200, true, basic},
      {"range without the address",
       {{"HTTPS_PROXY", with_user}, {"NO_PROXY", "10.77.1.0/24,10.77.0.2"}}, 200, true, basic},
      {"the address", {{"HTTPS_PROXY", with_user}, {"NO_PROXY", kServiceAddress}}, 200, false, ""},
      {"a range in a list",
       {{"HTTPS_PROXY", with_user}, {"NO_PROXY", "example.com, 10.77.0.0/16"}}, 200, false, ""},
      {"lower case no_proxy",
       {{"HTTPS_PROXY", with_user}, {"no_proxy", "10.77.0.0/16"}}, 200, false, ""},
      {"gRPC's own no_proxy has no say",
       {{"HTTPS_PROXY", with_user}, {"no_proxy", "0.1"}, {"no_grpc_proxy", kServiceAddress}},
       200, true, basic},
      {"upper case NO_PROXY wins over lower case",
       {{"HTTPS_PROXY", with_user}, {"NO_PROXY", "10.99.0.0/16"}, {"no_proxy", kServiceAddress}},
       200, true, basic},
      {"proxy refuses", {{"HTTPS_PROXY", with_user}}, 407, true, basic},
  };
  const std::string record = dir_ + "/record";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::remove(record.c_str());
    Server proxy({TESMOR_CONNECT_PROXY_PATH, "-listen", kProxyAddress, "-record", record, "-status",
                  std::to_string(c.proxy_status)});
    RunResult r = tesmor::testing::Run(
        {ClientPath(), "commit", "-param", R"({"containerId":"c","image":"i"})"}, ClientEnv(c.env));
    std::string seen = ReadFile(record);
    if (!c.tunneled) {
      EXPECT_EQ(seen, "");
    } else {
      EXPECT_EQ(seen.substr(0, seen.find("\r\n")).rfind(
                    std::string("CONNECT ") + kServiceAddress + ":6060 HTTP/1.", 0),
                0u)
          << seen;
      EXPECT_EQ(HeaderValue(seen, "Proxy-Authorization"), c.authorization) << seen;
    }
    if (c.proxy_status == 200) {
      EXPECT_EQ(r.out, "Committing container: c -> i\ndone\n");
      EXPECT_EQ(r.err, "");
      EXPECT_EQ(r.status, 0);
    } else {
      EXPECT_EQ(r.out, "Committing container: c -> i\n");
      std::string first = r.err.substr(0, r.err.find('\n'));
      EXPECT_EQ(first.rfind("panic: CommitStream failed: rpc error: code = Unavailable desc = ", 0),
                0u)
          << r.err;
      EXPECT_NE(first.find(std::to_string(c.proxy_status)), std::string::npos) << first;
      EXPECT_EQ(r.status, 2);
    }
  }
}

// Traced, the tunnel shows which variable named the proxy, that NO_PROXY did not exempt the
// address, and the proxy's answer; the proxy's user info shows nowhere.
TEST_F(ProxyTest, TraceShowsTheTunnelAndNoUserInfo) {
  WriteFile(dir_ + "/scenario", "commit\nsend 0 done\\n\nend ok\n");
  Server service({StandInPath(), "-listen", std::string(kServiceAddress) + ":6060", "-cert",
                  *pki_ + "/server/server.crt", "-key", *pki_ + "/server/server.key", "-ca",
                  *pki_ + "/cert/root_ca.crt", "-scenario", dir_ + "/scenario"});
  for (int status : {200, 407}) {
    SCOPED_TRACE(status);
    Server proxy({TESMOR_CONNECT_PROXY_PATH, "-listen", kProxyAddress, "-record",
                  dir_ + "/record", "-status", std::to_string(status)});
    RunResult r = tesmor::testing::Run(
        {ClientPath(), "commit", "-param", R"({"containerId":"c","image":"i"})"},
        ClientEnv({{"HTTPS_PROXY", std::string("http://ann:pa/ss@w0rd@") + kProxyAddress},
                   {"NO_PROXY", "10.99.0.0/16"},
                   {"TESMOR_TRACE", "1"}}));
    EXPECT_NE(r.err.find(std::string("settings: proxy ") + kProxyAddress +
                         " from HTTPS_PROXY (with credentials, not shown), NO_PROXY 10.99.0.0/16"),
              std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find(std::string("connect: dial ") + kServiceAddress + ":6060 through proxy " +
                         kProxyAddress + " (HTTPS_PROXY)"),
              std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find(std::string("proxy: ") + kServiceAddress + " goes through " +
                         kProxyAddress +
                         " (HTTPS_PROXY): no NO_PROXY entry holds it (NO_PROXY 10.99.0.0/16)\n"),
              std::string::npos)
        << r.err;
    // A refusal names the scheme and realm the proxy asks for.
    EXPECT_NE(r.err.find(std::string("proxy: ") + kProxyAddress + " (HTTPS_PROXY): CONNECT " +
                         kServiceAddress + ":6060: HTTP/1.1 " + std::to_string(status) +
                         (status == 407 ? " Refused; it asks for Basic realm=\"test\"\n" : "")),
              std::string::npos)
        << r.err;
    for (const char* part : {"ann", "pa/ss", "w0rd"}) {
      EXPECT_EQ((r.out + r.err).find(part), std::string::npos) << part << " shown:\n" << r.err;
    }
  }
}

// A password written unencoded, holding '/' and '@', is user info all the same: whatever
// fails, nothing of the user info is shown.
TEST_F(ProxyTest, UserInfoNeverShows) {
  const std::string user_info = "ann:pa/ss@w0rd";
  struct Case {
    std::string value;
    std::string desc;  // the description of the Unavailable status
  } cases[] = {
      {"http://" + user_info + "@127.0.0.1:3129",
       "proxy 127.0.0.1:3129 (HTTPS_PROXY): connection refused"},
      {user_info + "@127.0.0.1:3129/",
       "proxy 127.0.0.1:3129 (HTTPS_PROXY): connection refused"},
      {"http://" + user_info + "@127.0.0.1:31x9",
       "proxy (HTTPS_PROXY): the port is not a number from 1 to 65535"},
      {"https://" + user_info + "@127.0.0.1:3129",
       "proxy (HTTPS_PROXY): an https:// proxy is not supported: name an http:// one"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    RunResult r = tesmor::testing::Run(
        {ClientPath(), "commit", "-param", R"({"containerId":"c","image":"i"})"},
        ClientEnv({{"HTTPS_PROXY", c.value}}));
    EXPECT_EQ(r.out, "Committing container: c -> i\n");
    EXPECT_EQ(r.err.substr(0, r.err.find('\n')),
              "panic: CommitStream failed: rpc error: code = Unavailable desc = " + c.desc);
    EXPECT_EQ(r.status, 2);
    for (const char* part : {"ann", "pa/ss", "w0rd"}) {
      EXPECT_EQ((r.out + r.err).find(part), std::string::npos) << part << " shown:\n" << r.err;
    }
  }
}

}  // namespace
}  // namespace tesmor::testing
