// The client's handling of what comes over the wire: build/tesmor against tesmor-raw-h2, which
// answers every request with one fixed gRPC response, well-formed or broken in one way.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <thread>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/client_test.h"
#include "tests/support/run.h"
#include "tests/support/stand_in.h"

namespace tesmor::testing {
namespace {

class WireTest : public ClientTest {
 protected:
  // Runs `command` once against tesmor-raw-h2 playing `wire_case`.
  RunResult RunAgainst(const std::string& wire_case, const std::string& command,
                       const std::string& params) {
    Server server({TESMOR_RAW_H2_PATH, "-listen", "127.0.0.1:6060", "-cert",
                   *pki_ + "/server/server.crt", "-key", *pki_ + "/server/server.key", "-ca",
                   *pki_ + "/cert/root_ca.crt", "-case", wire_case, "-record", record_});
    return tesmor::testing::Run({ClientPath(), command, "-param", params}, ClientEnv());
  }

  // How many lines of the record start with `prefix`.
  int RecordLines(const std::string& prefix) const {
    std::istringstream record(ReadFile(record_));
    int n = 0;
    for (std::string line; std::getline(record, line);) {
      if (line.rfind(prefix, 0) == 0) ++n;
    }
    return n;
  }
};

TEST_F(WireTest, CommitStream) {
  const std::string rpc_error = "panic: Stream recv failed: rpc error: code = ";
  struct Case {
    std::string wire_case;
    std::string out;    // after the "Committing container" line
    std::string panic;  // the first line of stderr, up to "desc = "; empty: success
    std::string desc;   // when set, the whole description
    int requests = 1;   // requests the server saw
  } cases[] = {
      {"ok", "hello\n", "", ""},
      {"gzip-ok", "hello\n", "", ""},
      {"trailers-only-no-status", "", rpc_error + "Unknown desc = ", ""},
      {"length-past-data", "", rpc_error + "Internal desc = ", ""},
      {"undefined-flag", "", rpc_error + "Internal desc = ", ""},
      {"unknown-encoding", "", rpc_error + "Internal desc = ", ""},
      {"corrupt-gzip", "", rpc_error + "Internal desc = ", ""},
      {"http-503", "", rpc_error + "Unavailable desc = ", ""},
      {"rst-cancel", "hello\n", rpc_error + "Canceled desc = ", ""},
      {"rst-no-error", "hello\n", rpc_error + "Internal desc = ", ""},
      {"goaway-close", "hello\n", rpc_error + "Unavailable desc = ", ""},
      {"status-message", "", rpc_error + "NotFound desc = ", "caf\xc3\xa9 100% gone"},
      // Not a gRPC response, though its body reads as one: nothing of it is printed.
      {"html-200", "", rpc_error + "Unknown desc = ",
       "the service answered with content-type \"text/html\", not gRPC"},
      // A grpc-status in the response headers says nothing about how the call ended.
      {"status-in-headers", "hello\n", rpc_error + "Unknown desc = ", ""},
      // A trailers-only response is checked as any response headers are.
      {"trailers-only-503", "", rpc_error + "Unavailable desc = ", ""},
      {"trailers-only-html", "", rpc_error + "Unknown desc = ",
       "the service answered with content-type \"text/html\", not gRPC"},
      {"trailers-only-no-type", "", rpc_error + "Unknown desc = ",
       "the service answered without a content-type, not gRPC"},
      // A request the service refused unprocessed is sent again, unseen: on the same
      // connection after REFUSED_STREAM, on a new one after a GOAWAY that left it out.
      {"refuse-once", "hello\n", "", "", 2},
      {"goaway-once", "hello\n", "", "", 2},
      {"refuse-always", "", rpc_error + "Unavailable desc = ",
       "the service kept refusing the call (6 times; the last time: the service reset the "
       "stream (REFUSED_STREAM))",
       6},
      // Once a response began, or with any other code, a reset is the service's answer.
      {"refuse-after-headers", "", rpc_error + "Unavailable desc = ", "", 1},
      {"rst-internal", "", rpc_error + "Internal desc = ", "", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.wire_case);
    std::remove(record_.c_str());
    RunResult r = RunAgainst(c.wire_case, "commit", R"({"containerId":"c","image":"i"})");
    EXPECT_EQ(r.out, "Committing container: c -> i\n" + c.out);
    EXPECT_EQ(RecordLines("path=/TesmorService/CommitStream "), c.requests) << ReadFile(record_);
    if (c.panic.empty()) {
      EXPECT_EQ(r.err, "");
      EXPECT_EQ(r.status, 0);
      continue;
    }
    std::string first = FirstLine(r.err);
    EXPECT_EQ(first.rfind(c.panic, 0), 0u) << r.err;
    if (!c.desc.empty()) {
      EXPECT_EQ(first, c.panic + c.desc);
    }
    EXPECT_EQ(r.status, 2);
  }
}

// A service that is not HTTP/2 at all is named as such, not taken for one that refused the
// client certificate.
TEST_F(WireTest, ServiceAnsweringInHttp1) {
  RunResult r = RunAgainst("http1", "commit", R"({"containerId":"c","image":"i"})");
  EXPECT_EQ(FirstLine(r.err),
            "panic: CommitStream failed: rpc error: code = Unavailable desc = http2: the service "
            "at 127.0.0.1:6060 answered in HTTP/1, not HTTP/2 (\"HTTP/1.1 400 Bad Request\")");
  EXPECT_EQ(r.status, 2);
}

// While standard output is not read (a paused pager, a slow pipe), the client keeps
// answering the service's keep-alive PINGs; flow control holds the service back instead.
// The connection once went unanswered while a write to standard output blocked: the service
// gave up on it and the commit failed.
TEST_F(WireTest, ConnectionIsAnsweredWhileOutputWaits) {
  Server server({TESMOR_RAW_H2_PATH, "-listen", "127.0.0.1:6060", "-cert",
                 *pki_ + "/server/server.crt", "-key", *pki_ + "/server/server.key", "-case",
                 "keepalive", "-record", record_});
  int out[2];
  ASSERT_EQ(pipe(out), 0);
  std::vector<std::string> env_text;
  for (const auto& [k, v] : ClientEnv()) env_text.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  const std::string client = ClientPath();
  std::string param = R"({"containerId":"c","image":"i"})";
  char* argv[] = {const_cast<char*>(client.c_str()), const_cast<char*>("commit"),
                  const_cast<char*>("-param"), param.data(), nullptr};
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    dup2(out[1], STDOUT_FILENO);
    close(out[0]);
    close(out[1]);
    execve(argv[0], argv, envp.data());
    _exit(127);
  }
  close(out[1]);
  // The pipe fills at once and the client's write blocks; the service pings meanwhile and
  // gives up after a second without an answer.
  sleep(3);
  std::string got;
  char buf[65536];
  for (ssize_t n; (n = read(out[0], buf, sizeof buf)) > 0;) got.append(buf, static_cast<size_t>(n));
  close(out[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  const std::string head = "Committing container: c -> i\n";
  EXPECT_EQ(got.size(), head.size() + 16 * 64 * 1024);
  EXPECT_EQ(got.find_first_not_of('x', head.size()), std::string::npos);
  EXPECT_EQ(RecordLines("keepalive timeout"), 0) << ReadFile(record_);
}

// Reading a message larger than half the window opens the window while the message arrives;
// the turn that sends that window update may read the rest of the stream too: the message's
// last bytes and the trailers. The reader once took no notice of what that turn read and
// waited in poll for a service that had nothing more to say: one commit in six or so hung
// against this case, whose three sizes of message move where the turns fall.
TEST_F(WireTest, StreamEndReadWhileSendingAWindowUpdate) {
  const size_t head = std::string("Committing container: c -> i\n").size();
  constexpr size_t kPast[] = {48 << 10, 80 << 10, 128 << 10};
  // Whether the turns fall so differs more from one service's process to the next than
  // between the calls of one.
  for (int service = 0; service < 12; ++service) {
    Server server({TESMOR_RAW_H2_PATH, "-listen", "127.0.0.1:6060", "-cert",
                   *pki_ + "/server/server.crt", "-key", *pki_ + "/server/server.key", "-case",
                   "window-edge"});
    for (int i = 0; i < 20; ++i) {
      RunResult r = tesmor::testing::Run(
          {ClientPath(), "commit", "-param", R"({"containerId":"c","image":"i"})"}, ClientEnv(),
          /*timeout_seconds=*/10);
      ASSERT_EQ(r.status, 0) << "service " << service << ", commit " << i << ": " << r.err;
      ASSERT_EQ(r.out.size(), head + (1 << 20) + kPast[i % 3])
          << "service " << service << ", commit " << i;
    }
  }
}

TEST_F(WireTest, CommitRequestHeaders) {
  RunResult r = RunAgainst("ok", "commit", R"({"containerId":"c","image":"i"})");
  ASSERT_EQ(r.status, 0) << r.err;
  std::string record = ReadFile(record_);
  EXPECT_EQ(record.rfind("connection\npath=/TesmorService/CommitStream authority=localhost "
                         "te=trailers content-type=application/grpc",
                         0),
            0u)
      << record;
  EXPECT_NE(record.find(std::string(" api-key=") + kApiKey), std::string::npos) << record;
}

TEST_F(WireTest, PushStream) {
  struct Case {
    std::string wire_case;
    std::string out;      // per attempt, before its error line; the whole output on success
    std::string error;    // each attempt's error line, up to "desc = "; empty: success
    int connections;      // connections the record must show
  } cases[] = {
      {"ok", "Push attempt 1/3...\nhello\nPush complete.\n", "", 1},
      // A refused request costs no push attempt and shows nowhere.
      {"refuse-once", "Push attempt 1/3...\nhello\nPush complete.\n", "", 1},
      {"goaway-once", "Push attempt 1/3...\nhello\nPush complete.\n", "", 2},
      {"length-past-data", "", "Stream receive error: rpc error: code = Internal desc = ", 0},
      {"trailers-only-no-status", "", "Stream receive error: rpc error: code = Unknown desc = ",
       0},
      // The connection is gone after each attempt: every retry opens a new one.
      {"goaway-close", "hello\n", "Stream receive error: rpc error: code = Unavailable desc = ",
       3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.wire_case);
    std::remove(record_.c_str());
    RunResult r = RunAgainst(c.wire_case, "push",
                             R"({"image":"repo/app:1","username":"ann","password":"s3cret"})");
    if (c.connections > 0) {
      EXPECT_EQ(RecordLines("connection"), c.connections);
    }
    if (c.error.empty()) {
      EXPECT_EQ(r.out, c.out);
      EXPECT_EQ(r.err, "");
      EXPECT_EQ(r.status, 0);
      EXPECT_EQ(RecordLines("path=/TesmorService/PushStream "), c.wire_case == "ok" ? 1 : 2)
          << ReadFile(record_);
      continue;
    }
    // Three attempts, each reaching the server and ending in a broken stream.
    EXPECT_EQ(RecordLines("path=/TesmorService/PushStream "), 3) << ReadFile(record_);
    size_t at = 0;
    for (int n = 1; n <= 3 && at != std::string::npos; ++n) {
      std::string head = "Push attempt " + std::to_string(n) + "/3...\n" + c.out + c.error;
      EXPECT_EQ(r.out.compare(at, head.size(), head), 0) << "attempt " << n << ":\n" << r.out;
      at = r.out.find('\n', at + head.size());
      if (at != std::string::npos) ++at;
    }
    EXPECT_EQ(at, r.out.size()) << r.out;
    EXPECT_EQ(FirstLine(r.err), "panic: Stream receive failed after retries.");
    EXPECT_EQ(r.status, 2);
  }
}

// The service answers as soon as the request's headers are in, then resets the connection
// while the client is still sending the request's body: the write fails, yet the status the
// service sent before the reset ends the call, not the reset.
TEST_F(WireTest, StatusSentBeforeAResetWins) {
  // With an Ethernet-sized MTU on the test's own loopback, the client's socket takes a small
  // part of the request at once (its send buffer follows the segment size), so the rest is
  // still waiting to go out when the reset comes. Only the test's own loopback is changed.
  const bool small_mtu =
      geteuid() == 0 && InOwnNetns() && std::system("ip link set lo mtu 1500") == 0;
  const std::string id(100 * 1024, 'c');  // a request body the server does not take at once
  // Whether the reset meets the client's write before its read is a matter of timing: a few
  // runs make the write first likely.
  for (int run = 0; run < 5; ++run) {
    RunResult r = RunAgainst("status-then-reset", "commit",
                             R"({"containerId":")" + id + R"(","image":"i"})");
    EXPECT_EQ(FirstLine(r.err),
              "panic: Stream recv failed: rpc error: code = Unauthenticated desc = bad key");
    EXPECT_EQ(r.status, 2);
  }
  if (small_mtu) [[maybe_unused]] int rc = std::system("ip link set lo mtu 65536");
}

// A connection error the client finds (here a DATA frame on stream 0) is answered with GOAWAY
// before the connection is closed.
TEST_F(WireTest, ProtocolErrorIsAnsweredWithGoaway) {
  RunResult r = RunAgainst("bad-frame", "commit", R"({"containerId":"c","image":"i"})");
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(RecordLines("client goaway 1"), 1) << ReadFile(record_);  // PROTOCOL_ERROR
}

// A service whose host vanishes (every packet dropped, no FIN, no RST) ends the call within two
// minutes by TCP keep-alive; one that is there but silent for longer than that bound is
// waited on. Packets are dropped with nftables inside the test's own network namespace.
class VanishingServiceTest : public WireTest {
 protected:
  void SetUp() override {
    WireTest::SetUp();
    if (geteuid() != 0) GTEST_SKIP() << "needs root in a private network namespace (nftables)";
    if (!InOwnNetns()) {
      GTEST_SKIP() << "installs nftables rules, so it needs a network namespace of its own: run "
                      "it through tests/support/in-netns.sh (as ctest does), which sets "
                      "TESMOR_NETNS=1";
    }
  }
  void TearDown() override {
    if (!InOwnNetns()) return;  // a skipped test installed nothing; the host's rules stay
    [[maybe_unused]] int rc = std::system("nft delete table inet tesmor_vanish 2>/dev/null");
  }
  // Drops every packet to and from port 6060 once the service has seen the request.
  void DropOnceRequested() {
    for (int i = 0; i < 200 && RecordLines("path=") == 0; ++i) usleep(50 * 1000);
    usleep(300 * 1000);  // the first message reaches the client
    const int rc = std::system(
        "nft -f - <<'EOF'\n"
        "table inet tesmor_vanish {\n"
        "  chain in { type filter hook input priority 0; tcp sport 6060 drop; tcp dport 6060 drop; }\n"
        "  chain out { type filter hook output priority 0; tcp sport 6060 drop; tcp dport 6060 drop; }\n"
        "}\n"
        "EOF");
    EXPECT_EQ(rc, 0) << "nft could not install the rules (is nftables installed?)";
  }
};

TEST_F(VanishingServiceTest, VanishedServiceEndsTheCall) {
  Server server({TESMOR_RAW_H2_PATH, "-listen", "127.0.0.1:6060", "-cert",
                 *pki_ + "/server/server.crt", "-key", *pki_ + "/server/server.key", "-case",
                 "hold", "-record", record_});
  std::thread drop([this] { DropOnceRequested(); });
  RunResult r = tesmor::testing::Run(
      {ClientPath(), "commit", "-param", R"({"containerId":"c","image":"i"})"}, ClientEnv(), 300);
  drop.join();
  EXPECT_EQ(r.out, "Committing container: c -> i\nhello\n");
  EXPECT_EQ(FirstLine(r.err).rfind("panic: Stream recv failed: rpc error: code = Unavailable desc = ", 0),
            0u)
      << r.err;
  EXPECT_EQ(r.status, 2);
  EXPECT_LT(r.seconds, 120);
}

TEST_F(VanishingServiceTest, SilentServiceIsWaitedOn) {
  Server server({TESMOR_RAW_H2_PATH, "-listen", "127.0.0.1:6060", "-cert",
                 *pki_ + "/server/server.crt", "-key", *pki_ + "/server/server.key", "-case",
                 "hold", "-hold", "75", "-record", record_});
  RunResult r = tesmor::testing::Run(
      {ClientPath(), "commit", "-param", R"({"containerId":"c","image":"i"})"}, ClientEnv(), 300);
  EXPECT_EQ(r.out, "Committing container: c -> i\nhello\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 0);
}

}  // namespace
}  // namespace tesmor::testing
