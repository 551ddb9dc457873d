// The service config that DNS publishes for the service, end to end: build/tesmor against the
// stand-in, with a DNS server of the test's own answering the TXT query for
// "_grpc_config.localhost" (run under tests/support/with-private-dns.sh, which gives the test
// its own /etc/resolv.conf; the addresses of "localhost" still come from the hosts file).
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <algorithm>
#include <memory>
#include <set>
#include <string>
#include <thread>

#include "tests/support/client_test.h"
#include "tests/support/dns_responder.h"
#include "tests/support/run.h"
#include "tests/support/stand_in.h"

namespace tesmor::testing {
namespace {

constexpr char kCommitParams[] = R"({"containerId":"c","image":"i"})";
constexpr char kPushParams[] = R"({"image":"repo/app:1","username":"ann","password":"s3cret"})";
constexpr char kCommitted[] = "Committing container: c -> i\n";
constexpr char kConfigName[] = "_grpc_config.localhost";

// A service config of one choice that applies to every client.
std::string ForEveryone(const std::string& service_config) {
  return R"([{"serviceConfig":)" + service_config + "}]";
}

// A service config whose one method config holds `fields` for every method.
std::string EveryMethod(const std::string& fields) {
  return ForEveryone(R"({"methodConfig":[{"name":[{}],)" + fields + "}]}");
}

class ServiceConfigTest : public PrivateDnsTest {
 protected:
  // A test that rewrote the private resolv.conf leaves it as the next one expects it.
  void TearDown() override {
    if (std::getenv("TESMOR_PRIVATE_DNS") != nullptr) {
      WriteFile("/etc/resolv.conf", "nameserver 127.0.0.1\n");
    }
  }

  // Serves the TXT record "grpc_config=<config>" (none when empty) for the service.
  void Publish(const std::string& config, DnsMode mode = DnsMode::kAnswer) {
    DnsZone zone;
    if (!config.empty() || mode != DnsMode::kAnswer) {
      DnsName name;
      name.mode = mode;
      if (!config.empty()) {
        name.txt = {TxtRecord("v=spf1 -all"), TxtRecord("grpc_config=" + config)};
      }
      zone[kConfigName] = name;
    }
    dns_.reset();
    dns_ = std::make_unique<DnsResponder>(zone, "127.0.0.1", 53);
  }

  RunResult Client(const std::string& command, const std::string& params) {
    return tesmor::testing::Run({ClientPath(), command, "-param", params}, ClientEnv(), 60);
  }

  // Runs `command` against the stand-in playing `scenario`, with `config` published.
  RunResult With(const std::string& config, const std::string& scenario,
                 const std::string& command = "commit") {
    Publish(config);
    WriteFile(scenario_, scenario);
    Server server(StandInArgs(*pki_, scenario_, record_));
    return Client(command, command == "commit" ? kCommitParams : kPushParams);
  }

  std::unique_ptr<DnsResponder> dns_;
};

// How a published config acts on a commit, field by field, and which choice is taken.
TEST_F(ServiceConfigTest, CommitUnderPublishedConfigs) {
  const std::string recv = "panic: Stream recv failed: rpc error: code = ";
  const std::string open = "panic: CommitStream failed: rpc error: code = ";
  const std::string small = R"({"methodConfig":[{"name":[{}],"maxResponseMessageBytes":3}]})";
  // Long enough that the UDP answer is truncated and the client asks again over TCP.
  std::string many_languages;
  for (int i = 0; i < 60; ++i) many_languages += "\"lang" + std::to_string(i) + "\",";
  struct Case {
    const char* what;
    std::string config;    // published; empty: no record
    std::string out;       // after the "Committing" line
    std::string panic;     // the first line of stderr, or its start when `exact` is false
    bool exact = false;
    bool sent = true;      // the request reached the stand-in
  } cases[] = {
      {"no record", "", "hello\n", ""},
      {"nothing chosen", R"([{"percentage":0,"serviceConfig":)" + small + "}]", "hello\n", ""},
      {"the first matching choice",
       R"([{"clientLanguage":["go"],"serviceConfig":{}},)"
       R"({"clientHostname":["no-such-host.invalid"],"serviceConfig":{}},)"
       R"({"clientLanguage":["java","C++"],"percentage":100,"serviceConfig":)" + small +
           R"(},{"serviceConfig":{}}])",
       "", recv + "ResourceExhausted desc = Received message larger than max (8 vs. 3)", true},
      {"a record too long for UDP",
       R"([{"clientLanguage":[)" + many_languages + R"("c++"],"serviceConfig":)" + small + "}]",
       "", recv + "ResourceExhausted desc = ", false},
      {"another method's entry", ForEveryone(
           R"({"methodConfig":[{"name":[{"service":"TesmorService","method":"PushStream"}],)"
           R"("maxResponseMessageBytes":3}]})"),
       "hello\n", ""},
      {"the method's own entry wins", ForEveryone(
           R"({"methodConfig":[{"name":[{"service":"TesmorService"}],"maxResponseMessageBytes":1000},)"
           R"({"name":[{"service":"TesmorService","method":"CommitStream"}],"maxResponseMessageBytes":3},)"
           R"({"name":[{}],"maxResponseMessageBytes":2000}]})"),
       "", recv + "ResourceExhausted desc = ", false},
      {"request limit", EveryMethod(R"("maxRequestMessageBytes":2)"), "",
       open + "ResourceExhausted desc = trying to send message larger than max (6 vs. 2)", true,
       false},
      {"timeout", EveryMethod(R"("timeout":"0.5s")"), "hello\n",
       recv + "DeadlineExceeded desc = ", false},
      {"not JSON", "[{", "", open + "Unavailable desc = invalid service config: ", false, false},
      {"bad duration", EveryMethod(R"("timeout":"1.5")"), "",
       open + "Unavailable desc = invalid service config: ", false, false},
      {"unknown field in a choice", R"([{"serviceConfig":{},"color":"red"}])", "",
       open + "Unavailable desc = invalid service config: ", false, false},
      {"no known load-balancing policy",
       ForEveryone(R"({"loadBalancingConfig":[{"weighted_target":{}}]})"), "",
       open + "Unavailable desc = invalid service config: ", false, false},
      {"unknown fields inside the service config", ForEveryone(R"({"futureField":1})"),
       "hello\n", ""},
      {"round_robin", ForEveryone(R"({"loadBalancingConfig":[{"x":{}},{"round_robin":{}}]})"),
       "hello\n", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::remove(record_.c_str());
    RunResult r = With(c.config, "commit\nsend 0 hello\\n\nsleep 1500\nend ok\n");
    EXPECT_EQ(r.out, kCommitted + c.out);
    if (c.panic.empty()) {
      EXPECT_EQ(r.err, "");
      EXPECT_EQ(r.status, 0);
    } else {
      const std::string first = FirstLine(r.err);
      if (c.exact) {
        EXPECT_EQ(first, c.panic);
      } else {
        EXPECT_EQ(first.rfind(c.panic, 0), 0u) << first;
      }
      EXPECT_EQ(r.status, 2);
    }
    EXPECT_EQ(ReadFile(record_).empty(), !c.sent) << ReadFile(record_);
  }
}

// A retry policy tries a push again within one of its attempts when the service refuses the
// call before its response headers; the push's own attempts stay as they are.
TEST_F(ServiceConfigTest, RetriesWithinAPushAttempt) {
  const std::string retry = EveryMethod(
      R"("retryPolicy":{"maxAttempts":3,"initialBackoff":"0.1s","maxBackoff":"0.2s",)"
      R"("backoffMultiplier":2,"retryableStatusCodes":["UNAVAILABLE"]})");
  {
    SCOPED_TRACE("a listed code, then success");
    RunResult r = With(retry,
                       "push\nend status Unavailable busy\npush\nend status Unavailable busy\n"
                       "push\nsend layer\nend ok\n",
                       "push");
    EXPECT_EQ(r.out, "Push attempt 1/3...\nlayerPush complete.\n");
    EXPECT_EQ(r.status, 0) << r.err;
    const std::string record = ReadFile(record_);
    EXPECT_EQ(std::count(record.begin(), record.end(), '\n'), 3) << record;
  }
  {
    SCOPED_TRACE("attempts used up: the push attempt fails, the next one retries again");
    std::remove(record_.c_str());
    RunResult r = With(retry, "push\nend status Unavailable busy\n", "push");
    EXPECT_EQ(r.out.rfind("Push attempt 1/3...\nStream receive error: rpc error: code = "
                          "Unavailable desc = busy\nPush attempt 2/3...\n",
                          0),
              0u)
        << r.out;
    const std::string record = ReadFile(record_);
    EXPECT_EQ(std::count(record.begin(), record.end(), '\n'), 9) << record;
    EXPECT_EQ(r.status, 2);
  }
  {
    SCOPED_TRACE("a code not listed, or after a message: no retry");
    std::remove(record_.c_str());
    RunResult r = With(retry, "push\nend status Internal broke\npush\nsend a\nend status Unavailable x\npush\nsend b\nend ok\n", "push");
    EXPECT_EQ(r.out,
              "Push attempt 1/3...\nStream receive error: rpc error: code = Internal desc = "
              "broke\nPush attempt 2/3...\naStream receive error: rpc error: code = Unavailable "
              "desc = x\nPush attempt 3/3...\nbPush complete.\n");
    EXPECT_EQ(r.status, 0);
  }
}

// waitForReady: a call waits for the service to come up, on gRPC's connection back-off,
// until its deadline.
TEST_F(ServiceConfigTest, WaitForReady) {
  {
    SCOPED_TRACE("the service comes up");
    Publish(EveryMethod(R"("waitForReady":true,"timeout":"20s")"));
    WriteFile(scenario_, "commit\nsend 0 up\\n\nend ok\n");
    std::unique_ptr<Server> server;
    std::thread later([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(1500));
      server = std::make_unique<Server>(StandInArgs(*pki_, scenario_, record_));
    });
    RunResult r = Client("commit", kCommitParams);
    later.join();
    EXPECT_EQ(r.out, std::string(kCommitted) + "up\n");
    EXPECT_EQ(r.status, 0) << r.err;
  }
  {
    SCOPED_TRACE("no service until the deadline");
    Publish(EveryMethod(R"("waitForReady":true,"timeout":"1.2s")"));
    RunResult r = Client("commit", kCommitParams);
    EXPECT_EQ(FirstLine(r.err),
              "panic: CommitStream failed: rpc error: code = DeadlineExceeded desc = Deadline "
              "Exceeded");
    EXPECT_LT(r.seconds, 10);
  }
}

// A DNS server that never answers holds the call no longer than the resolver's own time
// (here one attempt of one second), and the call then goes ahead without a config.
TEST_F(ServiceConfigTest, SilentDnsServer) {
  WriteFile("/etc/resolv.conf", "nameserver 127.0.0.1\noptions timeout:1 attempts:1\n");
  Publish("", DnsMode::kSilent);
  WriteFile(scenario_, "commit\nsend 0 hello\\n\nend ok\n");
  Server server(StandInArgs(*pki_, scenario_, record_));
  RunResult r = Client("commit", kCommitParams);
  EXPECT_EQ(r.out, std::string(kCommitted) + "hello\n");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_LT(r.seconds, 5);
  EXPECT_GT(dns_->udp_queries(), 0);
}

// A published timeout ends the call however the reader paces it: a reader slower than the
// service always finds a message waiting, and once went on past the deadline to the end.
TEST_F(ServiceConfigTest, DeadlineHoldsAgainstASlowReader) {
  Publish(EveryMethod(R"("timeout":"1s")"));
  std::string scenario = "commit\n";
  for (int i = 0; i < 8; ++i) scenario += "sendn 1048576\n";
  WriteFile(scenario_, scenario + "end ok\n");
  Server server(StandInArgs(*pki_, scenario_, record_));
  // Takes 64 KiB every 50 ms: 8 MiB would take 6 s.
  const std::string reader =
      "while n=$(head -c 65536 | wc -c) && [ \"$n\" -gt 0 ]; do sleep 0.05; done";
  RunResult r = tesmor::testing::Run(
      {"/bin/bash", "-c", "set -o pipefail; \"$0\" commit -param \"$1\" | { " + reader + "; }",
       ClientPath(), kCommitParams},
      ClientEnv(), 60);
  EXPECT_EQ(FirstLine(r.err),
            "panic: Stream recv failed: rpc error: code = DeadlineExceeded desc = Deadline "
            "Exceeded");
  EXPECT_EQ(r.status, 2);
  EXPECT_LT(r.seconds, 4);
}

// Resolving the name is part of the connection attempt's 20 s: a DNS server that never
// answers (and a resolver told to wait far longer) ends the call at the 20 s it names.
TEST_F(ServiceConfigTest, ResolvingCountsAgainstTheAttempt) {
  WriteFile("/etc/resolv.conf", "nameserver 127.0.0.1\noptions timeout:30 attempts:3\n");
  DnsZone zone;
  zone["*"].mode = DnsMode::kSilent;
  dns_ = std::make_unique<DnsResponder>(zone, "127.0.0.1", 53);
  Env env = ClientEnv();
  env["TESMOR_SERVICE_NAME"] = "svc.test";
  RunResult r = tesmor::testing::Run({ClientPath(), "commit", "-param", kCommitParams}, env, 120);
  EXPECT_EQ(FirstLine(r.err),
            "panic: CommitStream failed: rpc error: code = Unavailable desc = no connection to "
            "svc.test:6060 within 20 s (resolve svc.test: no answer from nameserver "
            "127.0.0.1)");
  EXPECT_EQ(r.status, 2);
  EXPECT_GT(r.seconds, 19);
  EXPECT_LT(r.seconds, 25);
}

// The proxy's name is resolved within the attempt too: a DNS server that never answers for it
// (and a resolver told to wait 30 s) ends the call at the config's timeout. Resolving it once
// blocked the attempt for the resolver's whole wait.
TEST_F(ServiceConfigTest, ResolvingTheProxyCountsAgainstTheDeadline) {
  WriteFile("/etc/resolv.conf", "nameserver 127.0.0.1\noptions timeout:30 attempts:1\n");
  DnsZone zone;
  zone["svc.test"].a = {"10.9.9.9"};  // not loopback: the proxy is used
  zone["_grpc_config.svc.test"].txt = {TxtRecord("grpc_config=" + EveryMethod(R"("timeout":"2s")"))};
  zone["proxy.test"].mode = DnsMode::kSilent;
  dns_ = std::make_unique<DnsResponder>(zone, "127.0.0.1", 53);
  Env env = ClientEnv();
  env["TESMOR_SERVICE_NAME"] = "svc.test";
  env["HTTPS_PROXY"] = "http://proxy.test:3128";
  RunResult r = tesmor::testing::Run({ClientPath(), "commit", "-param", kCommitParams}, env, 120);
  EXPECT_EQ(FirstLine(r.err),
            "panic: CommitStream failed: rpc error: code = DeadlineExceeded desc = Deadline "
            "Exceeded");
  EXPECT_EQ(r.status, 2);
  EXPECT_GT(r.seconds, 1.5);
  EXPECT_LT(r.seconds, 6);
}

// The stand-in's arguments with the server certificate issued for `name`.
std::vector<std::string> StandInFor(const std::string& pki, const std::string& name,
                                    const std::string& scenario, const std::string& record) {
  const std::string dir = IssueServerCert(pki, name, /*cn_only=*/false);
  std::vector<std::string> args = StandInArgs(pki, scenario, record);
  for (size_t i = 0; i + 1 < args.size(); ++i) {
    if (args[i] == "-cert") args[i + 1] = dir + "/server.crt";
    if (args[i] == "-key") args[i + 1] = dir + "/server.key";
  }
  return args;
}

// A lookup whose record turned invalid keeps the config in use, valid or none (gRFC A21): each
// push attempt on a new connection looks the name up again, and a bad record once failed the
// attempts that followed.
TEST_F(ServiceConfigTest, RecordTurningInvalidKeepsTheConfigInUse) {
  struct Case {
    const char* what;
    std::vector<std::vector<std::string>> first;  // the first answer's records
  } cases[] = {
      {"a valid config before", {TxtRecord("grpc_config=" + EveryMethod(R"("timeout":"20s")"))}},
      {"no config before", {TxtRecord("v=spf1 -all")}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    DnsZone zone;
    zone[kConfigName].txt = c.first;
    zone[kConfigName].later_txt = {{TxtRecord("grpc_config=[{")}};
    dns_.reset();
    dns_ = std::make_unique<DnsResponder>(zone, "127.0.0.1", 53);
    // The first attempt's stand-in exits with the connection; the next one serves.
    WriteFile(scenario_, "push\nsend a\nend exit\n");
    const std::string second = dir_ + "/second";
    WriteFile(second, "push\nsend b\nend ok\n");
    auto server = std::make_unique<Server>(StandInArgs(*pki_, scenario_, record_));
    std::thread restart([&] {
      server->Stop(/*terminate=*/false);
      server = std::make_unique<Server>(StandInArgs(*pki_, second, record_));
    });
    RunResult r = Client("push", kPushParams);
    restart.join();
    EXPECT_EQ(r.out.rfind("Push attempt 1/3...\na", 0), 0u) << r.out;
    EXPECT_NE(r.out.find("Push attempt 2/3...\nbPush complete.\n"), std::string::npos) << r.out;
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_GE(dns_->udp_queries() + dns_->tcp_queries(), 2);
  }
}

// The TXT answer is taken while the addresses are still being resolved: with the AAAA query
// never answered, getaddrinfo takes the resolver's whole time, which once left the TXT
// lookup none of its own.
TEST_F(ServiceConfigTest, ConfigIsReadWhileAddressesWait) {
  WriteFile("/etc/resolv.conf", "nameserver 127.0.0.1\noptions timeout:1 attempts:2\n");
  DnsZone zone;
  zone["svc.test"].a = {"127.0.0.1"};
  zone["svc.test"].silent_types = {28};  // AAAA
  zone["_grpc_config.svc.test"].txt = {
      TxtRecord("grpc_config=" + EveryMethod(R"("maxResponseMessageBytes":3)"))};
  dns_ = std::make_unique<DnsResponder>(zone, "127.0.0.1", 53);
  WriteFile(scenario_, "commit\nsend 0 hello\\n\nend ok\n");
  Server server(StandInFor(*pki_, "svc.test", scenario_, record_));
  Env env = ClientEnv();
  env["TESMOR_SERVICE_NAME"] = "svc.test";
  RunResult r = tesmor::testing::Run({ClientPath(), "commit", "-param", kCommitParams}, env, 60);
  EXPECT_EQ(FirstLine(r.err),
            "panic: Stream recv failed: rpc error: code = ResourceExhausted desc = Received "
            "message larger than max (8 vs. 3)");
}

// A short name completed through resolv.conf's search list finds the config published under
// the full name: a waitForReady config makes a call to a service that is not there wait for
// its deadline instead of failing at once.
TEST_F(ServiceConfigTest, ShortNameFindsTheConfigThroughTheSearchList) {
  WriteFile("/etc/resolv.conf", "nameserver 127.0.0.1\nsearch corp.example\n");
  DnsZone zone;
  zone["svc.corp.example"].a = {"127.0.0.1"};
  zone["_grpc_config.svc.corp.example"].txt = {
      TxtRecord("grpc_config=" + EveryMethod(R"("waitForReady":true,"timeout":"1.2s")"))};
  dns_ = std::make_unique<DnsResponder>(zone, "127.0.0.1", 53);
  Env env = ClientEnv();
  env["TESMOR_SERVICE_NAME"] = "svc";
  RunResult r = tesmor::testing::Run({ClientPath(), "commit", "-param", kCommitParams}, env, 60);
  EXPECT_EQ(FirstLine(r.err),
            "panic: CommitStream failed: rpc error: code = DeadlineExceeded desc = Deadline "
            "Exceeded");
}

// One-call processes under round_robin spread over the addresses: each starts at a random
// one, as gRPC's pickers do, where all once took the first.
TEST_F(ServiceConfigTest, RoundRobinSpreadsOneCallProcesses) {
  DnsZone zone;
  zone["svc.test"].a = {"127.0.0.1", "127.0.0.2", "127.0.0.3"};
  zone["_grpc_config.svc.test"].txt = {TxtRecord(
      "grpc_config=" + ForEveryone(R"({"loadBalancingConfig":[{"round_robin":{}}]})"))};
  dns_ = std::make_unique<DnsResponder>(zone, "127.0.0.1", 53);
  const std::string dir = IssueServerCert(*pki_, "svc.test", /*cn_only=*/false);
  std::vector<std::unique_ptr<Server>> servers;
  for (int i = 1; i <= 3; ++i) {
    servers.push_back(std::make_unique<Server>(std::vector<std::string>{
        TESMOR_RAW_H2_PATH, "-listen", "127.0.0." + std::to_string(i) + ":6060", "-cert",
        dir + "/server.crt", "-key", dir + "/server.key", "-case", "ok", "-record",
        record_ + std::to_string(i)}));
  }
  Env env = ClientEnv();
  env["TESMOR_SERVICE_NAME"] = "svc.test";
  for (int n = 0; n < 12; ++n) {
    RunResult r = tesmor::testing::Run({ClientPath(), "commit", "-param", kCommitParams}, env, 60);
    ASSERT_EQ(r.status, 0) << r.err;
  }
  int used = 0;
  for (int i = 1; i <= 3; ++i) used += ReadFile(record_ + std::to_string(i)).empty() ? 0 : 1;
  // All twelve on one address by chance: 3 in 3^12.
  EXPECT_GE(used, 2);
}

}  // namespace
}  // namespace tesmor::testing
