// The client's handling of what comes over the wire: build/tesmor against tesmor-raw-h2, which
// answers every request with one fixed gRPC response, well-formed or broken in one way.
#include <gtest/gtest.h>

#include <cstdio>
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
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.wire_case);
    std::remove(record_.c_str());
    RunResult r = RunAgainst(c.wire_case, "commit", R"({"containerId":"c","image":"i"})");
    EXPECT_EQ(r.out, "Committing container: c -> i\n" + c.out);
    EXPECT_EQ(RecordLines("path=/TesmorService/CommitStream "), 1) << ReadFile(record_);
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
      EXPECT_EQ(RecordLines("path=/TesmorService/PushStream "), 1) << ReadFile(record_);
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

}  // namespace
}  // namespace tesmor::testing
