// The client against gRPC servers that we did not write: grpc-go and Python's grpcio, each
// reached directly and through nginx and haproxy as TLS fronts. One table of cases is played
// against every peer: commit and push streamed, an error status from the service, and a
// graceful stop in the middle of a push, whose next attempt must succeed on a new connection.
// The servers (grpc_go_server/main.go, grpcio_server.py) require the client certificate and
// check the API key and the Basic entry, so every case also shows that the metadata arrived.
// Built with -DTESMOR_INTEROP=ON (scripts/interop.sh).
#include <gtest/gtest.h>

#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "tests/support/client_test.h"
#include "tests/support/run.h"
#include "tests/support/stand_in.h"

namespace tesmor::testing {
namespace {

struct Peer {
  const char* name;
  const char* server;  // "grpc-go" or "grpcio"
  const char* front;   // "nginx", "haproxy", or "" for none
};

// Names the peer in the test's messages.
void PrintTo(const Peer& peer, std::ostream* os) { *os << peer.name; }

constexpr Peer kPeers[] = {
    {"grpc_go", "grpc-go", ""},
    {"grpc_go_nginx", "grpc-go", "nginx"},
    {"grpc_go_haproxy", "grpc-go", "haproxy"},
    {"grpcio", "grpcio", ""},
    {"grpcio_nginx", "grpcio", "nginx"},
    {"grpcio_haproxy", "grpcio", "haproxy"},
};

struct Case {
  const char* name;
  const char* command;
  const char* params;
  // Standard output; a "*" stands for the rest of a line, whose words are the peer's (the
  // status that a stop leaves differs from one stack to another).
  std::string out;
  std::string err;  // the first line of standard error
  int status;
  // The first progress text, which the service sends at least 200 ms before its last: the
  // client must have written it out before the rest arrived, through every front.
  const char* early;
};

const Case kCases[] = {
    {"commit streamed", "commit", R"({"containerId":"containerd://c1","image":"repo/app:1"})",
     "Committing container: c1 -> repo/app:1\nPreparing c1\nWriting layer 1/2\n"
     "[code 7] layer 2/2 reused\nCommitted image repo/app:1\n",
     "", 0, "Preparing c1"},
    {"push streamed", "push", R"({"image":"repo/app:1","username":"ann","password":"s3cret"})",
     "Push attempt 1/3...\nPushing layer 1/2\nPushing layer 2/2\nPushed repo/app:1\n"
     "Push complete.\n",
     "", 0, "Pushing layer 1/2"},
    {"error status", "commit", R"({"containerId":"c1","image":"refused"})",
     "Committing container: c1 -> refused\nChecking c1\n",
     "panic: Stream recv failed: rpc error: code = PermissionDenied desc = no access to "
     "container c1",
     2, nullptr},
    // Last: the server stops once, then serves again on the same address.
    {"graceful stop mid-push", "push",
     R"({"image":"repo/app:graceful","username":"ann","password":"s3cret"})",
     "Push attempt 1/3...\nPushing layer 1/2\nStream receive error: rpc error: code = *\n"
     "Push attempt 2/3...\nPushing layer 1/2\nPushing layer 2/2\nPushed repo/app:graceful\n"
     "Push complete.\n",
     "", 0, nullptr},
};

// Whether `text` is `pattern`, where each "*" of the pattern stands for any text without a
// line feed.
bool MatchesLines(const std::string& pattern, const std::string& text) {
  size_t p = pattern.find('*');
  if (p == std::string::npos) return pattern == text;
  if (text.compare(0, p, pattern, 0, p) != 0) return false;
  size_t line_end = text.find('\n', p);
  if (line_end == std::string::npos) line_end = text.size();
  const std::string rest = pattern.substr(p + 1);
  for (size_t t = p; t <= line_end; ++t) {
    if (MatchesLines(rest, text.substr(t))) return true;
  }
  return false;
}

// When the chunk of standard output holding `text` arrived, in seconds; -1 when none did.
double ArrivalOf(const RunResult& r, const std::string& text) {
  std::string so_far;
  for (const Chunk& chunk : r.out_chunks) {
    so_far += chunk.bytes;
    if (so_far.find(text) != std::string::npos) return chunk.at;
  }
  return -1;
}

class InteropTest : public ClientTest, public ::testing::WithParamInterface<Peer> {
 protected:
  // The peer's gRPC server, on 6060 when it is reached directly and on 6061 behind a front.
  std::vector<std::string> ServerArgs(const Peer& peer) const {
    const std::string listen = peer.front[0] == '\0' ? "127.0.0.1:6060" : "127.0.0.1:6061";
    std::vector<std::string> args;
    if (std::string(peer.server) == "grpc-go") {
      args = {TESMOR_INTEROP_GO_SERVER};
    } else {
      args = {TESMOR_INTEROP_PYTHON, TESMOR_INTEROP_SOURCE_DIR "/grpcio_server.py", "-gen",
              TESMOR_INTEROP_PYTHON_GEN};
    }
    args.insert(args.end(), {"-listen", listen, "-cert", *pki_ + "/server/server.crt", "-key",
                             *pki_ + "/server/server.key", "-ca", *pki_ + "/cert/root_ca.crt",
                             "-api-key", kApiKey});
    return args;
  }

  std::vector<std::string> FrontArgs(const Peer& peer) const {
    const std::string front = peer.front;
    return {TESMOR_INTEROP_SOURCE_DIR "/front.sh", front,
            front == "nginx" ? TESMOR_INTEROP_NGINX : TESMOR_INTEROP_HAPROXY, dir_, *pki_};
  }
};

TEST_P(InteropTest, MainPaths) {
  const Peer& peer = GetParam();
  Server server(ServerArgs(peer));
  std::unique_ptr<Server> front;
  if (peer.front[0] != '\0') front = std::make_unique<Server>(FrontArgs(peer));
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    RunResult r = tesmor::testing::Run({ClientPath(), c.command, "-param", c.params}, ClientEnv());
    EXPECT_TRUE(MatchesLines(c.out, r.out)) << "standard output:\n" << r.out;
    EXPECT_EQ(FirstLine(r.err), c.err) << r.err;
    EXPECT_EQ(r.status, c.status);
    if (c.early != nullptr) {
      const double early = ArrivalOf(r, c.early);
      ASSERT_GE(early, 0);
      EXPECT_GE(r.out_chunks.back().at - early, 0.15) << "the stream was held back";
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Peers, InteropTest, ::testing::ValuesIn(kPeers),
                         [](const ::testing::TestParamInfo<Peer>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
}  // namespace tesmor::testing
