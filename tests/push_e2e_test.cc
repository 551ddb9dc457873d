// The push command end to end: build/tesmor against the stand-in service over mutual TLS,
// with its three attempts and the pauses between them.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <memory>
#include <string>
#include <thread>

#include "tests/support/client_test.h"
#include "tests/support/run.h"
#include "tests/support/stand_in.h"

namespace tesmor::testing {
namespace {

constexpr char kParams[] = R"({"image":"repo/app:1","username":"ann","password":"s3cret"})";

class PushTest : public ClientTest {
 protected:
  RunResult Push(const std::string& params = kParams) {
    return tesmor::testing::Run({ClientPath(), "push", "-param", params}, ClientEnv());
  }

  RunResult PushWith(const std::string& scenario, const std::string& params = kParams) {
    WriteFile(scenario_, scenario);
    // The local Server outlives the client run and is destroyed on return, before the caller reads
    // record_.
    Server server(StandInArgs(*pki_, scenario_, record_));
    return Push(params);
  }

  // Starts the stand-in with `scenario` after `delay`, while the client runs.
  std::thread StartLater(std::chrono::milliseconds delay, const std::string& scenario,
                         std::unique_ptr<Server>* server) {
    WriteFile(scenario_, scenario);
    // The thread writes *server without a lock, so the caller must join it before touching or
    // destroying that pointer.
    return std::thread([this, delay, server] {
      std::this_thread::sleep_for(delay);
      *server = std::make_unique<Server>(StandInArgs(*pki_, scenario_, record_));
    });
  }
};

std::string Between(const std::string& text, const std::string& from, const std::string& to) {
  size_t a = text.find(from);
  if (a == std::string::npos) return "";
  a += from.size();
  // When `to` is missing, find gives npos and the huge count makes substr run to the end of the
  // text.
  return text.substr(a, text.find(to, a) - a);
}

TEST_F(PushTest, CopiesChunksAndCompletes) {
  // In these scripts \\n is an escape for a newline inside the message, while \n ends the script
  // line. The bare "send " is an empty message, which must print nothing.
  RunResult r = PushWith("push\nsend layer 1\\n\nsend \nsend \\xff\\x00raw\nsend tail\nend ok\n");
  // The explicit length keeps the \0 in the string: 20 bytes for the attempt line, 8 for "layer
  // 1\n" and 5 for \xff, \0 and "raw". "tail" has no newline, so the closing line follows it
  // directly.
  EXPECT_EQ(r.out, std::string("Push attempt 1/3...\nlayer 1\n\xff\0raw", 33) + "tailPush complete.\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 0);
  // The credentials travel in the request and as Basic authorization.
  EXPECT_EQ(ReadFile(record_),
            "PushStream image=repo/app:1 username=ann password=s3cret api-key=" +
                std::string(kApiKey) +
                " authorization=Basic\\x20YW5uOnMzY3JldA\\x3d\\x3d authority=localhost "
                "subject=CN\\x3dtesmor\\x20dev\\x20client\n");
}

TEST_F(PushTest, EmptyCredentialsStillSendAuthorization) {
  RunResult r = PushWith("push\nend ok\n", R"({"image":"i"})");
  EXPECT_EQ(r.out, "Push attempt 1/3...\nPush complete.\n");
  // With both credentials empty only the separator ":" is encoded, giving "Og=="; the record shows
  // "=" as \x3d.
  EXPECT_NE(ReadFile(record_).find(" authorization=Basic\\x20Og\\x3d\\x3d "), std::string::npos)
      << ReadFile(record_);
}

TEST_F(PushTest, UnreachableServiceUsesThreeAttempts) {
  RunResult r = Push();
  const std::string attempt_error = "Push error: rpc error: code = Unavailable desc = ";
  EXPECT_EQ(r.out.rfind("Push attempt 1/3...\n" + attempt_error, 0), 0u) << r.out;
  EXPECT_NE(r.out.find("\nPush attempt 2/3...\n" + attempt_error), std::string::npos);
  EXPECT_NE(r.out.find("\nPush attempt 3/3...\n" + attempt_error), std::string::npos);
  EXPECT_EQ(FirstLine(r.err), "panic: Push failed after retries.");
  EXPECT_EQ(r.status, 2);
  // Pauses of 2 s after the first two attempts, none after the third.
  EXPECT_GE(r.seconds, 4.0);
  // A pause after the third attempt would bring the total to 6 s, past this bound.
  EXPECT_LT(r.seconds, 5.5);
}

TEST_F(PushTest, RejectedEveryTimeAfterThreeBrokenStreams) {
  RunResult r = PushWith("push\nend status Unavailable busy\n");
  const std::string line = "Stream receive error: rpc error: code = Unavailable desc = busy\n";
  EXPECT_EQ(r.out, "Push attempt 1/3...\n" + line + "Push attempt 2/3...\n" + line +
                       "Push attempt 3/3...\n" + line);
  EXPECT_EQ(FirstLine(r.err), "panic: Stream receive failed after retries.");
  EXPECT_EQ(r.status, 2);
  EXPECT_GE(r.seconds, 3.0);  // a 1 s pause after each of the three
}

TEST_F(PushTest, BrokenStreamThenSuccess) {
  RunResult r = PushWith(
      "push\nsend part 1\\n\nend cancel\n"
      "push\nsend full\\n\nend ok\n");
  EXPECT_EQ(r.out.rfind("Push attempt 1/3...\npart 1\nStream receive error: rpc error: code = ", 0),
            0u)
      << r.out;
  // The code of the cancelled stream is left open above, so the exact comparison starts at attempt
  // 2. The assertion that follows stops the test before substr could throw on npos.
  size_t second = r.out.find("\nPush attempt 2/3...\n");
  ASSERT_NE(second, std::string::npos) << r.out;
  EXPECT_EQ(r.out.substr(second), "\nPush attempt 2/3...\nfull\nPush complete.\n");
  EXPECT_EQ(r.status, 0);
}

TEST_F(PushTest, DroppedConnectionMidStreamIsABrokenStream) {
  RunResult r = PushWith("push\nsend part\\n\nend exit\n");
  EXPECT_EQ(r.out.rfind("Push attempt 1/3...\npart\nStream receive error: rpc error: code = ", 0), 0u)
      << r.out;
  EXPECT_EQ(r.status, 2);
}

// Attempt 1 finds no service; the service comes up during the pause; attempt 2's stream
// breaks as the service goes away; attempt 3 finds no service again.
TEST_F(PushTest, OpenFailureBrokenStreamOpenFailure) {
  std::unique_ptr<Server> server;
  // Attempt 1 fails at about 0 s and attempt 2 starts at about 2 s, so a start at 0.5 s falls
  // inside the pause.
  std::thread starter =
      StartLater(std::chrono::milliseconds(500), "push\nsend x\\n\nend exit\n", &server);
  RunResult r = Push();
  starter.join();
  EXPECT_EQ(Between(r.out, "Push attempt 1/3...\n", " rpc error"), "Push error:") << r.out;
  EXPECT_EQ(Between(r.out, "Push attempt 2/3...\n", " rpc error"), "x\nStream receive error:");
  EXPECT_EQ(Between(r.out, "Push attempt 3/3...\n", " rpc error"), "Push error:");
  // The last attempt's kind of failure picks the panic text, even though a stream broke in
  // between.
  EXPECT_EQ(FirstLine(r.err), "panic: Push failed after retries.");
  EXPECT_EQ(r.status, 2);
  EXPECT_GE(r.seconds, 3.0);  // pauses of 2 s and 1 s
}

TEST_F(PushTest, TwoOpenFailuresThenBrokenStream) {
  std::unique_ptr<Server> server;
  // Attempts start at about 0, 2 and 4 s, so 2.6 s lands between the second and the third.
  std::thread starter = StartLater(std::chrono::milliseconds(2600),
                                   "push\nend status Internal broke\n", &server);
  RunResult r = Push();
  starter.join();
  EXPECT_EQ(Between(r.out, "Push attempt 1/3...\n", " rpc error"), "Push error:") << r.out;
  EXPECT_EQ(Between(r.out, "Push attempt 2/3...\n", " rpc error"), "Push error:");
  EXPECT_EQ(Between(r.out, "Push attempt 3/3...\n", "\n"),
            "Stream receive error: rpc error: code = Internal desc = broke");
  EXPECT_EQ(FirstLine(r.err), "panic: Stream receive failed after retries.");
  EXPECT_EQ(r.status, 2);
  EXPECT_GE(r.seconds, 5.0);  // pauses of 2, 2 and 1 s
}

TEST_F(PushTest, ReceiveLimitIsFourMebibytes) {
  // The message adds 5 bytes of framing, one for the field tag and four for the length, so 4194299
  // bytes of data make exactly 4194304. One byte more is refused below.
  RunResult ok = PushWith("push\nsendn 4194299\nend ok\n");
  EXPECT_EQ(ok.status, 0);
  EXPECT_EQ(ok.out.size(), std::string("Push attempt 1/3...\nPush complete.\n").size() + 4194299);
  RunResult big = PushWith("push\nsendn 4194300\nend ok\n");
  EXPECT_NE(big.out.find("Stream receive error: rpc error: code = ResourceExhausted desc = "
                         "Received message larger than max (4194305 vs. 4194304)\n"),
            std::string::npos);
  EXPECT_EQ(big.status, 2);
}

// Pushes of messages larger than half the window, one after another against one service,
// each end whole: reading them opens the window again while they arrive. (The hang of a
// reader that missed the stream's end in the turn that sent such a window update shows in
// WireTest.StreamEndReadWhileSendingAWindowUpdate; against the stand-in it did not.)
TEST_F(PushTest, LargeMessagesOneAfterAnotherAreReadWhole) {
  std::string scenario;
  for (int i = 0; i < 8; ++i) scenario += "push\nsendn 3145728\nsendn 3145728\nend ok\n";
  WriteFile(scenario_, scenario);
  Server server(StandInArgs(*pki_, scenario_, ""));
  const size_t want = std::string("Push attempt 1/3...\nPush complete.\n").size() + 6291456;
  for (int i = 0; i < 8; ++i) {
    RunResult r = tesmor::testing::Run({ClientPath(), "push", "-param", kParams}, ClientEnv(),
                                       /*timeout_seconds=*/10);
    ASSERT_EQ(r.status, 0) << "push " << i << ": " << r.err;
    EXPECT_EQ(r.out.size(), want) << "push " << i;
  }
}

TEST_F(PushTest, ClosedPipeEndsThePushAtOnce) {
  std::string scenario = "push\n";
  for (int i = 0; i < 50; ++i) scenario += "send chunk " + std::to_string(i) + "\\n\nsleep 100\n";
  scenario += "end ok\n";
  WriteFile(scenario_, scenario);
  Server server(StandInArgs(*pki_, scenario_, ""));
  Env env = ClientEnv();
  // Single quotes keep the JSON's double quotes intact in the shell; this works because kParams
  // has no single quote.
  std::string script = "'";
  script += ClientPath();
  script += "' push -param '";
  script += kParams;
  // The first attempt line is already longer than 10 bytes, so head exits early and a later write
  // by the client hits a closed pipe. PIPESTATUS[0] is the client's own status, where $? would be
  // that of head.
  script += "' | head -c 10 >/dev/null; echo ${PIPESTATUS[0]}";
  RunResult r = tesmor::testing::Run({"/bin/bash", "-c", script}, env);
  // The shell reports death by a signal as 128 plus its number, 141 for SIGPIPE at 13.
  EXPECT_EQ(r.out, std::to_string(128 + SIGPIPE) + "\n");
  EXPECT_LT(r.seconds, 3.0);  // the 5 s stream was not waited for
}

}  // namespace
}  // namespace tesmor::testing
