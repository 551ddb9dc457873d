// The commit command end to end: build/tesmor against the stand-in service over mutual TLS.
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "tests/support/client_test.h"
#include "tests/support/run.h"
#include "tests/support/stand_in.h"

namespace tesmor::testing {
namespace {

class CommitTest : public ClientTest {
 protected:
  RunResult Commit(const std::string& params) {
    return tesmor::testing::Run({ClientPath(), "commit", "-param", params}, ClientEnv());
  }

  // Plays `scenario` on the stand-in and runs one commit against it.
  RunResult CommitWith(const std::string& scenario, const std::string& params) {
    WriteFile(scenario_, scenario);
    Server server(StandInArgs(*pki_, scenario_, record_));
    return Commit(params);
  }
};

TEST_F(CommitTest, RendersResponsesByCode) {
  RunResult r = CommitWith(
      "commit\n"
      "send 0 step 1\n"
      "send 100 done\\n\n"
      "send 0 \n"
      "send 7 x\n"
      "send -3 negative\n"
      "send 1 disk full\n"
      "send 100 tail\\n\n"
      "end ok\n",
      R"({"containerId":"containerd://abc","image":"repo/app:1"})");
  EXPECT_EQ(r.out,
            "Committing container: abc -> repo/app:1\n"
            "step 1done\n"
            "[code 7] x\n"
            "[code -3] negative\n"
            "tail\n");
  EXPECT_EQ(r.err, "Error: disk full\n");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(ReadFile(record_),
            "CommitStream containerId=abc image=repo/app:1 api-key=" + std::string(kApiKey) +
                " authority=localhost subject=CN\\x3dtesmor\\x20dev\\x20client\n");
}

// Started with a standard descriptor closed (`>&-`), the client must not let its connection
// take that number: its own output would then go into the TLS stream. The service gets a
// sound request and the call ends normally; what went to the closed stream is lost.
TEST_F(CommitTest, ClosedStandardDescriptorsStayOutOfTheConnection) {
  // The pauses let the service read what a misplaced write would have put into the
  // connection before the call ends: it then drops the connection and the call fails.
  WriteFile(scenario_,
            "commit\nsend 0 step\\n\nsleep 300\nsend 1 disk full\nsleep 300\n"
            "send 100 done\\n\nsend 0 more\\n\nend ok\n");
  Server server(StandInArgs(*pki_, scenario_, record_));
  const std::string out = "Committing container: c -> i\nstep\ndone\nmore\n";
  const std::string err = "Error: disk full\n";
  struct Case {
    std::vector<int> closed;
    std::string out, err;
  } cases[] = {
      {{1}, "", err},
      {{2}, out, ""},
      {{0, 1, 2}, "", ""},
  };
  const std::string request = "CommitStream containerId=c image=i api-key=" +
                              std::string(kApiKey) +
                              " authority=localhost subject=CN\\x3dtesmor\\x20dev\\x20client\n";
  std::string record;  // the stand-in appends one line per call
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.closed));
    RunResult r = tesmor::testing::Run(
        {ClientPath(), "commit", "-param", R"({"containerId":"c","image":"i"})"}, ClientEnv(), 60,
        c.closed);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.signal, 0);
    EXPECT_EQ(r.status, 0);
    record += request;
    EXPECT_EQ(ReadFile(record_), record);
  }

  // A usage error with nowhere to write it still ends with its own status.
  RunResult usage = tesmor::testing::Run({ClientPath()}, ClientEnv(), 60, {1});
  EXPECT_EQ(usage.signal, 0);
  EXPECT_EQ(usage.status, 1);
  EXPECT_EQ(usage.err, "");
}

TEST_F(CommitTest, StripsOneRuntimePrefix) {
  struct Case {
    const char* id;
    const char* sent;
  } cases[] = {
      {"containerd://abc", "abc"},
      {"containerd://", ""},
      {"containerd://containerd://abc", "containerd://abc"},
      {"CONTAINERD://abc", "CONTAINERD://abc"},
      {"docker://abc", "docker://abc"},
      {"containerd:/abc", "containerd:/abc"},
  };
  WriteFile(scenario_, "commit\nend ok\n");
  Server server(StandInArgs(*pki_, scenario_, ""));
  for (const auto& c : cases) {
    RunResult r = Commit(std::string(R"({"containerId":")") + c.id + R"(","image":"i"})");
    EXPECT_EQ(r.out, std::string("Committing container: ") + c.sent + " -> i\n") << c.id;
    EXPECT_EQ(r.status, 0) << c.id << r.err;
  }
}

TEST_F(CommitTest, ServiceErrorStatusAborts) {
  struct Case {
    const char* scenario;
    const char* out;
    const char* panic;
  } cases[] = {
      {"commit\nend status PermissionDenied no access to container\n", "",
       "panic: Stream recv failed: rpc error: code = PermissionDenied desc = no access to "
       "container"},
      // The service's own Unavailable is a failed stream, not a failure to open the call.
      {"commit\nend status Unavailable busy\n", "",
       "panic: Stream recv failed: rpc error: code = Unavailable desc = busy"},
      {"commit\nsend 0 partial\\n\nend status Aborted gone\n", "partial\n",
       "panic: Stream recv failed: rpc error: code = Aborted desc = gone"},
      {"commit\nsend 0 \\xff\\xfe\nsend 0 after\\n\nend ok\n", "",
       "panic: Stream recv failed: rpc error: code = Internal desc = "},
  };
  for (const auto& c : cases) {
    RunResult r = CommitWith(c.scenario, R"({"containerId":"c1","image":"i"})");
    EXPECT_EQ(r.out, std::string("Committing container: c1 -> i\n") + c.out) << c.scenario;
    EXPECT_EQ(FirstLine(r.err).rfind(c.panic, 0), 0u) << c.scenario << r.err;
    EXPECT_EQ(r.status, 2) << c.scenario;
  }
}

TEST_F(CommitTest, UnreachableServiceFailsToOpen) {
  RunResult r = Commit(R"({"containerId":"c1","image":"i"})");
  EXPECT_EQ(r.out, "Committing container: c1 -> i\n");
  // The description says which step failed, against what, and why.
  EXPECT_TRUE(std::regex_match(
      FirstLine(r.err),
      std::regex(R"(panic: CommitStream failed: rpc error: code = Unavailable desc = )"
                 R"(dial (127\.0\.0\.1|\[::1\]):6060: connection refused)")))
      << r.err;
  EXPECT_EQ(r.status, 2);

  Env env = ClientEnv();
  env["TESMOR_SERVICE_NAME"] = "no-such-host.invalid";
  r = tesmor::testing::Run({ClientPath(), "commit", "-param", R"({"containerId":"c1"})"}, env);
  EXPECT_EQ(FirstLine(r.err).rfind("panic: CommitStream failed: rpc error: code = Unavailable "
                                   "desc = resolve no-such-host.invalid: ",
                                   0),
            0u)
      << r.err;
}

TEST_F(CommitTest, MissingApiKeyIsFatalBeforeAnythingIsSent) {
  for (const char* key : std::initializer_list<const char*>{"", nullptr}) {
    Env env = ClientEnv();
    if (key == nullptr) {
      env.erase("TESMOR_API_KEY");
    } else {
      env["TESMOR_API_KEY"] = key;
    }
    RunResult r = tesmor::testing::Run(
        {ClientPath(), "commit", "-param", R"({"containerId":"c","image":"i"})"}, env);
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(std::regex_match(
        r.err, std::regex(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d \$TESMOR_API_KEY is not defined\n)")))
        << r.err;
    EXPECT_EQ(r.status, 1);
  }
}

// A key that cannot travel as a header value ends the run before anything is sent, with a
// fatal log that says what is wrong and never shows the key.
TEST_F(CommitTest, ApiKeyThatCannotBeAHeaderValueIsFatal) {
  struct Case {
    std::string key;
    std::string says;
  } cases[] = {
      {std::string(kApiKey) + "\r", "carriage return at byte 37"},
      {std::string(kApiKey).insert(8, "\x07"), "control character 0x07 at byte 9"},
      {std::string(kApiKey) + "\xc3\xa9", "byte 0xc3 at byte 37, which is not ASCII"},
      {std::string(kApiKey) + " ", "ends with white space"},
  };
  WriteFile(scenario_, "commit\nend ok\n");
  Server server(StandInArgs(*pki_, scenario_, record_));
  for (const auto& c : cases) {
    Env env = ClientEnv();
    env["TESMOR_API_KEY"] = c.key;
    RunResult r = tesmor::testing::Run(
        {ClientPath(), "commit", "-param", R"({"containerId":"c","image":"i"})"}, env);
    EXPECT_EQ(r.out, "") << c.says;
    EXPECT_TRUE(std::regex_search(
        r.err, std::regex(R"(^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d \$TESMOR_API_KEY cannot be sent as a header value: it .*\n$)")))
        << r.err;
    EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find(kApiKey), std::string::npos) << "the key was shown: " << r.err;
    EXPECT_EQ(r.status, 1) << c.says;
  }
  EXPECT_EQ(ReadFile(record_), "");  // no call reached the service
}

TEST_F(CommitTest, ReceiveLimitIsFourMebibytes) {
  // A msg of N bytes with code 0 encodes to N + 5 bytes (tag and four-byte length).
  RunResult ok = CommitWith("commit\nsendn 4194299\nend ok\n", R"({"containerId":"c","image":"i"})");
  EXPECT_EQ(ok.status, 0) << ok.err;
  EXPECT_EQ(ok.out.size(), std::string("Committing container: c -> i\n").size() + 4194299);

  RunResult big = CommitWith("commit\nsendn 4194300\nend ok\n", R"({"containerId":"c","image":"i"})");
  EXPECT_EQ(FirstLine(big.err),
            "panic: Stream recv failed: rpc error: code = ResourceExhausted desc = Received "
            "message larger than max (4194305 vs. 4194304)");
  EXPECT_EQ(big.status, 2);
}

TEST_F(CommitTest, OutputShowsBeforeTheStreamEnds) {
  RunResult r = CommitWith("commit\nsend 0 first\\n\nsleep 1500\nsend 0 second\\n\nend ok\n",
                           R"({"containerId":"c","image":"i"})");
  ASSERT_EQ(r.status, 0) << r.err;
  double first = -1, second = -1;
  std::string seen;
  for (const auto& chunk : r.out_chunks) {
    seen += chunk.bytes;
    if (first < 0 && seen.find("first\n") != std::string::npos) first = chunk.at;
    if (second < 0 && seen.find("second\n") != std::string::npos) second = chunk.at;
  }
  ASSERT_GE(first, 0);
  EXPECT_GT(second - first, 1.0);
}

// A server whose certificate is signed by a system root (not by the service's CA) is trusted.
TEST_F(CommitTest, TrustsServersThatChainToASystemRoot) {
  std::string other = MakeTempDir();
  MakePki(other);
  std::string server_dir = IssueServerCert(other, "localhost", false);
  // The other PKI's root is this run's only system root.
  Env env = ClientEnv();
  env["SSL_CERT_FILE"] = other + "/cert/root_ca.crt";
  env["SSL_CERT_DIR"] = dir_ + "/no-such-dir";
  WriteFile(scenario_, "commit\nend ok\n");
  Server server({StandInPath(), "-cert", server_dir + "/server.crt", "-key",
                 server_dir + "/server.key", "-ca", *pki_ + "/cert/root_ca.crt", "-scenario",
                 scenario_});
  RunResult r = tesmor::testing::Run(
      {ClientPath(), "commit", "-param", R"({"containerId":"c","image":"i"})"}, env);
  EXPECT_EQ(r.out, "Committing container: c -> i\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 0);
}

// A gRPC service that does not accept the client certificate closes the connection without
// an alert; the failure says what the user should look at, and why when the client's own
// certificate shows it.
TEST_F(CommitTest, ServiceThatRefusesTheClientCertificate) {
  const std::string head =
      "panic: CommitStream failed: rpc error: code = Unavailable desc = tls: the service closed "
      "the connection right after the handshake; ";
  std::string other = MakeTempDir();
  MakePki(other);
  const std::string server_only = IssueServerCert(*pki_, "localhost", /*cn_only=*/false);
  struct Case {
    const char* what;
    std::string cert, key, panic;
  } cases[] = {
      {"from a CA the service does not trust", other + "/cert/client.crt",
       other + "/cert/client.key", head + "it may have refused the client certificate"},
      {"made for servers only", server_only + "/server.crt", server_only + "/server.key",
       head + "it likely refused the client certificate: the client certificate is not for "
              "client authentication (extended key usage)"},
  };
  WriteFile(scenario_, "commit\nend ok\n");
  Server server(StandInArgs(*pki_, scenario_, record_));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    RunResult r = tesmor::testing::Run({ClientPath(), "commit", "-secret", c.cert, "-key", c.key,
                                        "-param", R"({"containerId":"c","image":"i"})"},
                                       ClientEnv());
    EXPECT_EQ(FirstLine(r.err), c.panic);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(ReadFile(record_), "");
  }
}

// The server's certificate must chain to a trusted root and name the service in a DNS
// subject alternative name; a server that selects no ALPN protocol is refused too.
TEST_F(CommitTest, RefusesServersThatFailVerification) {
  std::string other = MakeTempDir();
  MakePki(other);  // a PKI whose root the client does not trust
  // Issued by the trusted root: one for another name, one naming localhost only in its
  // common name.
  std::string named = IssueServerCert(*pki_, "other.example", false);
  std::string cn_only = IssueServerCert(*pki_, "localhost", true);

  struct Case {
    std::string what;
    std::vector<std::string> server;
    std::string desc_part;
  } cases[] = {
      {"untrusted root",
       {StandInPath(), "-cert", other + "/server/server.crt", "-key", other + "/server/server.key",
        "-ca", *pki_ + "/cert/root_ca.crt"},
       "trusted root"},
      {"wrong name",
       {StandInPath(), "-cert", named + "/server.crt", "-key", named + "/server.key", "-ca",
        *pki_ + "/cert/root_ca.crt"},
       "not valid for localhost"},
      {"common name only",
       {StandInPath(), "-cert", cn_only + "/server.crt", "-key", cn_only + "/server.key", "-ca",
        *pki_ + "/cert/root_ca.crt"},
       "common name"},
      {"no ALPN",
       {TESMOR_BARE_TLS_PATH, "-listen",
        "127.0.0.1:6060", "-cert", *pki_ + "/server/server.crt", "-key",
        *pki_ + "/server/server.key"},
       "ALPN"},
  };
  for (const auto& c : cases) {
    Server server(c.server);
    RunResult r = Commit(R"({"containerId":"c","image":"i"})");
    std::string first = FirstLine(r.err);
    EXPECT_EQ(first.rfind("panic: CommitStream failed: rpc error: code = Unavailable desc = ", 0),
              0u)
        << c.what << ": " << r.err;
    EXPECT_NE(first.find(c.desc_part), std::string::npos) << c.what << ": " << first;
    EXPECT_EQ(r.status, 2) << c.what;
  }
}

}  // namespace
}  // namespace tesmor::testing
