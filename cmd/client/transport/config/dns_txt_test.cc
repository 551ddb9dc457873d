#include "cmd/client/transport/config/dns_txt.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <thread>

#include "tests/support/dns_responder.h"

namespace tesmor {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing::DnsMode;
using testing::DnsName;
using testing::DnsResponder;
using testing::DnsZone;
using testing::TxtRecord;

constexpr char kName[] = "_grpc_config.svc.test";

TEST(PickGrpcConfig, FirstRecordWithTheAttribute) {
  struct Case {
    std::vector<std::string> records;
    std::optional<std::string> want;
  } cases[] = {
      {{"grpc_config=[]"}, "[]"},
      {{"v=spf1 -all", "grpc_config=[1]", "grpc_config=[2]"}, "[1]"},
      {{"grpc_config="}, ""},
      {{"GRPC_CONFIG=[]", "grpc_config [] ", " grpc_config=[]"}, std::nullopt},
      {{}, std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(PickGrpcConfig(c.records), c.want);
}

// A resolv.conf of the test's own naming 127.0.0.1, for the lookups pointed at a responder's
// port.
class TxtLookupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char dir[] = "/tmp/tesmor-dns-txt.XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    dir_ = dir;
    options_.resolv_conf = dir_ + "/resolv.conf";
    WriteResolvConf("nameserver 127.0.0.1\n");
  }
  void TearDown() override {
    unlink(options_.resolv_conf.c_str());
    rmdir(dir_.c_str());
  }
  void WriteResolvConf(const std::string& text) { std::ofstream(options_.resolv_conf) << text; }

  std::optional<std::string> Lookup(const std::string& host, Clock::duration wait = 30s) {
    TxtLookup lookup;
    StartTxtLookup(host, &lookup, options_);
    return FinishTxtLookup(&lookup, Clock::now() + wait);
  }

  std::string dir_;
  TxtLookupOptions options_;
};

TEST_F(TxtLookupTest, Answers) {
  const std::string config = R"([{"serviceConfig":{"methodConfig":[{"name":[{}]}]}}])";
  const std::string long_config =
      R"([{"serviceConfig":{"loadBalancingConfig":[{"round_robin":{}}],"x":")" +
      std::string(1500, 'x') + R"("}}])";
  struct Case {
    const char* name;
    DnsName answer;
    std::optional<std::string> want;
    bool over_tcp;
  } cases[] = {
      {"one record", DnsName{DnsMode::kAnswer, {{"grpc_config=" + config}}, {}, {}, {}}, config, false},
      // Character-strings of one record are joined wherever they are cut.
      {"cut record", DnsName{DnsMode::kAnswer, {{"grpc_con", "fig=[", "]"}}, {}, {}, {}}, "[]", false},
      {"other records ignored",
       DnsName{DnsMode::kAnswer, {{"v=spf1 -all"}, {"grpc_config=[1]"}, {"x=y"}}, {}, {}, {}}, "[1]",
       false},
      {"no grpc_config record", DnsName{DnsMode::kAnswer, {{"v=spf1 -all"}}, {}, {}, {}}, std::nullopt,
       false},
      {"no TXT record", DnsName{DnsMode::kAnswer, {}, {"10.1.2.3"}, {}, {}}, std::nullopt, false},
      {"NXDOMAIN", DnsName{DnsMode::kNxDomain, {}, {}, {}, {}}, std::nullopt, false},
      {"SERVFAIL", DnsName{DnsMode::kServFail, {}, {}, {}, {}}, std::nullopt, false},
      // Over 512 bytes: truncated over UDP, asked again over TCP.
      {"long record", DnsName{DnsMode::kAnswer, {TxtRecord("grpc_config=" + long_config)}, {}, {}, {}},
       long_config, true},
      // A server that resets the TCP connection: no text, and no SIGPIPE for the process.
      {"TCP reset", DnsName{DnsMode::kTcpReset, {TxtRecord("grpc_config=" + long_config)}, {}, {}, {}},
       std::nullopt, false},
  };
  for (const Case& c : cases) {
    DnsResponder dns(DnsZone{{kName, c.answer}});
    options_.port = dns.port();
    EXPECT_EQ(Lookup("svc.test"), c.want) << c.name;
    EXPECT_GE(dns.udp_queries(), 1) << c.name;
    EXPECT_EQ(dns.tcp_queries() > 0, c.over_tcp) << c.name;
  }
}

TEST_F(TxtLookupTest, IpAddressesAreNotLookedUp) {
  DnsResponder dns(DnsZone{{"*", DnsName{DnsMode::kAnswer, {{"grpc_config=[]"}}, {}, {}, {}}}});
  options_.port = dns.port();
  for (const char* host : {"127.0.0.1", "::1", ""}) EXPECT_EQ(Lookup(host), std::nullopt) << host;
  EXPECT_EQ(Lookup("svc.test"), "[]");
  EXPECT_EQ(dns.udp_queries(), 1);
}

// The query goes out at Start: while the caller does other work the answer arrives, and
// Finish then takes it without another round trip.
TEST_F(TxtLookupTest, QuerySentAtStart) {
  DnsResponder dns(DnsZone{{kName, DnsName{DnsMode::kAnswer, {{"grpc_config=[]"}}, {}, {}, {}}}});
  options_.port = dns.port();
  TxtLookup lookup;
  StartTxtLookup("svc.test", &lookup, options_);
  Clock::time_point until = Clock::now() + 5s;
  while (dns.udp_queries() == 0 && Clock::now() < until) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(dns.udp_queries(), 1);
  EXPECT_EQ(FinishTxtLookup(&lookup, Clock::now() + 5s), "[]");
  EXPECT_EQ(FinishTxtLookup(&lookup, Clock::now() + 5s), std::nullopt);  // ended
}

// A server that never answers holds the lookup for the resolver's timeout x attempts and no
// longer (c-ares alone would double the wait on its second round); a nearer deadline of the
// caller's cuts it shorter.
TEST_F(TxtLookupTest, SilentServerBound) {
  DnsResponder dns(DnsZone{{"*", DnsName{DnsMode::kSilent, {}, {}, {}, {}}}});
  options_.port = dns.port();
  WriteResolvConf("nameserver 127.0.0.1\noptions timeout:1 attempts:2\n");
  Clock::time_point start = Clock::now();
  EXPECT_EQ(Lookup("svc.test"), std::nullopt);
  auto took = Clock::now() - start;
  EXPECT_GE(took, 1900ms);
  EXPECT_LT(took, 2900ms);
  EXPECT_EQ(dns.udp_queries(), 2);

  start = Clock::now();
  EXPECT_EQ(Lookup("svc.test", 300ms), std::nullopt);
  took = Clock::now() - start;
  EXPECT_GE(took, 290ms);
  EXPECT_LT(took, 900ms);
}

// A lookup that no nameserver answers stays timed out and names the nameservers it asked,
// whichever bound ends it: the resolver's (the lookup is then ended early, and destroying its
// c-ares channel once overwrote the outcome with "Channel is being destroyed"), c-ares' own
// timeout, or the caller's deadline.
TEST_F(TxtLookupTest, TimeoutNotOverwrittenByEndingTheLookup) {
  DnsZone silent{{"*", DnsName{DnsMode::kSilent, {}, {}, {}, {}}}};
  DnsResponder first(silent);
  DnsResponder second(silent, "127.0.0.2", first.port());
  options_.port = first.port();
  struct Case {
    const char* conf;
    Clock::duration wait;
    const char* want;
  } cases[] = {
      {"nameserver 127.0.0.1\noptions timeout:1 attempts:2\n", 30s,
       "timed out (no answer in time from nameserver 127.0.0.1)"},
      {"nameserver 127.0.0.1\noptions timeout:1 attempts:1\n", 30s,
       "timed out (no answer in time from nameserver 127.0.0.1)"},
      {"nameserver 127.0.0.1\noptions timeout:1 attempts:2\n", 300ms,
       "timed out (no answer in time from nameserver 127.0.0.1)"},
      {"nameserver 127.0.0.1\nnameserver 127.0.0.2\noptions timeout:1 attempts:1\n", 30s,
       "timed out (no answer in time from nameservers 127.0.0.1, 127.0.0.2)"},
  };
  for (const Case& c : cases) {
    WriteResolvConf(c.conf);
    TxtLookup lookup;
    StartTxtLookup("svc.test", &lookup, options_);
    EXPECT_EQ(FinishTxtLookup(&lookup, Clock::now() + c.wait), std::nullopt);
    EXPECT_EQ(lookup.outcome, c.want) << c.conf;
  }
  EXPECT_GE(second.udp_queries(), 1);
}

// No server listening: the refusal ends the lookup at once.
TEST_F(TxtLookupTest, NoServer) {
  int port;
  {
    DnsResponder gone(DnsZone{});
    port = gone.port();
  }
  options_.port = static_cast<uint16_t>(port);
  Clock::time_point start = Clock::now();
  EXPECT_EQ(Lookup("svc.test"), std::nullopt);
  EXPECT_LT(Clock::now() - start, 1s);
  WriteResolvConf("# no nameserver line: c-ares asks 127.0.0.1\n");
  EXPECT_EQ(Lookup("svc.test"), std::nullopt);
}

// With the system's own /etc/resolv.conf (private to this test) and port 53, as the client
// runs.
TEST(TxtLookupSystem, ReadsEtcResolvConf) {
  const char* private_dns = std::getenv("TESMOR_PRIVATE_DNS");
  if (!private_dns || std::string(private_dns) != "1") {
    GTEST_SKIP() << "needs a private /etc/resolv.conf and port 53: run under "
                    "tests/support/with-private-dns.sh as root (network and mount namespaces)";
  }
  std::ofstream("/etc/resolv.conf") << "nameserver 127.0.0.1\noptions timeout:1 attempts:1\n";
  DnsResponder dns(DnsZone{{"_grpc_config.localhost",
                            DnsName{DnsMode::kAnswer, {{"grpc_config=[{}]"}}, {}, {}, {}}}},
                   "127.0.0.1", 53);
  TxtLookup lookup;
  StartTxtLookup("localhost", &lookup);
  EXPECT_EQ(FinishTxtLookup(&lookup, Clock::now() + 10s), "[{}]");
}

}  // namespace
}  // namespace tesmor
