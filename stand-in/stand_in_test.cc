// Runs the built stand-in on port 6060 (in a private network namespace, see in-netns.sh) and
// talks to it with a plain gRPC client that reads raw messages, so the bytes the stand-in
// sends are checked exactly.
#include <grpc/support/log.h>
#include <grpcpp/grpcpp.h>
#include <grpcpp/impl/codegen/proto_utils.h>
#include <grpcpp/support/sync_stream.h>
#include <google/protobuf/stubs/logging.h>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <map>

#include "api/tesmor.pb.h"
#include "tests/support/run.h"
#include "tests/support/stand_in.h"
#include "tests/support/suite_status.h"

namespace tesmor::testing {
namespace {

constexpr char kClientSubject[] = "CN\\x3dtesmor\\x20dev\\x20client";

// `program` followed by `args`.
std::vector<std::string> Command(const std::string& program, std::vector<std::string> args) {
  // The arguments are taken by value, so the insertion does not touch the caller's vector.
  args.insert(args.begin(), program);
  return args;
}

// Outcome of one streaming call. Messages that arrived before a failure are kept, so a test can
// check both the partial output and the status that followed it.
struct Reply {
  std::vector<std::string> messages;  // raw encoded response messages
  grpc::StatusCode code = grpc::StatusCode::OK;
  std::string desc;
};

using Metadata = std::multimap<std::string, std::string>;

// Calls a server-streaming method and reads the raw responses up to the end of the call.
Reply CallStream(grpc::Channel* channel, const char* path, const google::protobuf::Message& req,
                 const Metadata& md = {}) {
  // A ClientContext serves a single call, so a new one is made each time; the metadata must be in
  // it before the call starts.
  grpc::ClientContext ctx;
  for (const auto& [k, v] : md) ctx.AddMetadata(k, v);
  // The method is described by hand, because a generated stub would parse the responses. With
  // ByteBuffer as the response type, a msg that is not valid UTF-8 arrives as its exact bytes.
  grpc::internal::RpcMethod method(path, grpc::internal::RpcMethod::SERVER_STREAMING);
  // Create starts the call and sends the one request. The reader uses the context, so it is
  // declared after it and destroyed before it.
  std::unique_ptr<grpc::ClientReader<grpc::ByteBuffer>> reader(
      grpc::internal::ClientReaderFactory<grpc::ByteBuffer>::Create(channel, method, &ctx, req));
  Reply r;
  grpc::ByteBuffer buf;
  // Read returns false both at a normal end and on a failure; only Finish tells the two apart.
  while (reader->Read(&buf)) {
    std::vector<grpc::Slice> slices;
    // One message may be spread over several slices, so they are joined before the comparison.
    EXPECT_TRUE(buf.Dump(&slices).ok());
    std::string bytes;
    for (const auto& s : slices) bytes.append(reinterpret_cast<const char*>(s.begin()), s.size());
    r.messages.push_back(bytes);
  }
  // Called once the messages are drained; it blocks until the final status is there.
  grpc::Status st = reader->Finish();
  r.code = st.error_code();
  r.desc = st.error_message();
  return r;
}

// Expected bytes of a commit response. A code of 0 takes no bytes on the wire, which is why the
// hand-written message in the first test starts directly with the msg field.
std::string CommitMsg(int32_t code, const std::string& msg) {
  CommitStreamResponse r;
  r.set_code(code);
  r.set_msg(msg);
  return r.SerializeAsString();
}

// Also used with bytes that are not valid UTF-8: the serializer logs a complaint, which main
// silences, and still encodes them.
std::string PushMsg(const std::string& msg) {
  PushStreamResponse r;
  r.set_msg(msg);
  return r.SerializeAsString();
}

CommitRequest MakeCommit(const std::string& id, const std::string& image) {
  CommitRequest r;
  r.set_containerid(id);
  r.set_image(image);
  return r;
}

PushRequest MakePush(const std::string& image, const std::string& user, const std::string& pw) {
  PushRequest r;
  r.set_image(image);
  r.set_username(user);
  r.set_password(pw);
  return r;
}

class StandInTest : public ::testing::Test {
 protected:
  // Runs once before the first test; Path, Args and Channel read dir_ and must not be called
  // earlier, for instance from a static initializer.
  static void SetUpTestSuite() {
    dir_ = new std::string(MakeTempDir());
    MakePki(*dir_);
  }
  static void TearDownTestSuite() {
    // The directory is removed first, while the string that names it still exists.
    std::system(("rm -rf '" + *dir_ + "'").c_str());
    delete dir_;
  }

  static std::string Path(const std::string& name) { return *dir_ + "/" + name; }

  // Arguments for a stand-in with the dev PKI plus `extra`.
  static std::vector<std::string> Args(std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {"-cert", Path("server/server.crt"), "-key",
                                     Path("server/server.key"), "-ca", Path("cert/root_ca.crt")};
    // The extras come last, so a flag given again follows its default. The bad-argument cases need
    // the later value to win, as with a second -cert that names a missing file.
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
  }

  // Without the client certificate the channel still trusts the service's root, so the missing
  // certificate is the one thing that differs. The channel connects lazily, so a refusal shows up
  // in the first call and not here.
  static std::shared_ptr<grpc::Channel> Channel(bool with_client_cert = true) {
    grpc::SslCredentialsOptions tls;
    tls.pem_root_certs = ReadFile(Path("cert/root_ca.crt"));
    if (with_client_cert) {
      tls.pem_private_key = ReadFile(Path("cert/client.key"));
      tls.pem_cert_chain = ReadFile(Path("cert/client.crt"));
    }
    return grpc::CreateChannel("localhost:6060", grpc::SslCredentials(tls));
  }

  static std::string* dir_;
};

std::string* StandInTest::dir_ = nullptr;

TEST_F(StandInTest, PlaysScriptsInOrderRecordsCallsAndRefusesClientsWithoutCertificate) {
  // A doubled backslash reaches the file as an escape for the scenario parser, while a plain \n
  // ends the line: "send 100 done\\n\n" is one line whose msg is "done" and a newline.
  WriteFile(Path("scenario"),
            "# commit scripts: one per call, the last repeats\n"
            "commit\n"
            "send 0 step 1\n"
            "sleep 10\n"
            "send 100 done\\n\n"
            "send -7 x\n"
            "end status PermissionDenied no such key\n"
            "commit\n"
            "send 0 bad \\xff byte\n"
            "commit\n"
            "send 0 partial\n"
            "end cancel\n"
            "commit\n"
            "sendn 3 1\n"
            "push\n"
            "send chunk\\x00\\xff\n"
            "end status Unavailable try again\n"
            "push\n"
            "send ok\n");
  Server si(Command(StandInPath(), Args({"-scenario", Path("scenario"), "-record", Path("record")})));
  // Waiting for this line keeps the calls below from racing the start; nothing after it makes
  // sense without a server, hence ASSERT.
  ASSERT_EQ(si.Line(), "listening on 127.0.0.1:6060");

  // The record file holds passwords: only its owner may read it.
  struct stat st;
  // The mask 07777 drops the file type but keeps the set-id and sticky bits, so an extra bit of
  // either sort fails the check.
  ASSERT_EQ(stat(Path("record").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  // A second stand-in cannot take the same port, and says so.
  RunResult second = testing::Run(Command(StandInPath(), Args()), {});
  // No -listen is given, so the second process tries the default address, which the first one
  // holds.
  EXPECT_EQ(second.status, 1);
  EXPECT_EQ(second.err,
            "tesmor-stand-in: cannot serve on 127.0.0.1:6060: the address is in use by another "
            "program; stop it (ss -ltnp 'sport = :6060' shows which) or give another port with "
            "-listen\n");

  auto channel = Channel();
  const Metadata key = {{"api-key", "k1"}};
  const Metadata key_and_basic = {{"api-key", "k1"}, {"authorization", "Basic dTpwIHc="}};
  const CommitRequest commit = MakeCommit("abc", "example/app:1");
  const PushRequest push = MakePush("example/app:1", "u", "p w");
  // Rows follow the scripts' order per method: the fifth commit and the third push replay the last
  // script. In the raw message, 0x12 tags the msg field and 0x0a is its length, 4 + 1 + 5 = 10
  // bytes; the literal is split there because "\x0aba" would be read as one long hex escape. The
  // push text gives its length, 7, because it holds a NUL.
  struct Case {
    const char* path;
    const google::protobuf::Message& req;
    Metadata md;
    std::vector<std::string> want;
    grpc::StatusCode code;
    std::string desc;
  } cases[] = {
      {"/TesmorService/CommitStream", commit, key,
       {CommitMsg(0, "step 1"), CommitMsg(100, "done\n"), CommitMsg(-7, "x")},
       grpc::StatusCode::PERMISSION_DENIED, "no such key"},
      // The serializer only complains about invalid UTF-8; the bytes must still go out.
      {"/TesmorService/CommitStream", commit, {}, {std::string("\x12\x0a" "bad \xff byte")},
       grpc::StatusCode::OK, ""},
      {"/TesmorService/CommitStream", commit, {}, {CommitMsg(0, "partial")},
       grpc::StatusCode::CANCELLED, "Cancelled on the server side"},
      {"/TesmorService/CommitStream", commit, {}, {CommitMsg(1, "xxx")}, grpc::StatusCode::OK, ""},
      {"/TesmorService/CommitStream", commit, {}, {CommitMsg(1, "xxx")}, grpc::StatusCode::OK, ""},
      {"/TesmorService/PushStream", push, key_and_basic,
       {PushMsg(std::string("chunk\0\xff", 7))}, grpc::StatusCode::UNAVAILABLE, "try again"},
      {"/TesmorService/PushStream", push, {}, {PushMsg("ok")}, grpc::StatusCode::OK, ""},
      {"/TesmorService/PushStream", push, {}, {PushMsg("ok")}, grpc::StatusCode::OK, ""},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    Reply r = CallStream(channel.get(), c.path, c.req, c.md);
    EXPECT_EQ(r.messages, c.want) << "call " << i;
    EXPECT_EQ(r.code, c.code) << "call " << i << ": " << r.desc;
    EXPECT_EQ(r.desc, c.desc) << "call " << i;
  }

  // Spaces and equals signs inside a value are recorded as \x20 and \x3d, so they cannot be
  // confused with the separators between fields.
  const std::string tail = " authority=localhost:6060 subject=" + std::string(kClientSubject) + "\n";
  const std::string commit_line = "CommitStream containerId=abc image=example/app:1";
  const std::string push_line = "PushStream image=example/app:1 username=u password=p\\x20w";
  const std::string want_record =
      commit_line + " api-key=k1" + tail + commit_line + tail + commit_line + tail +
      commit_line + tail + commit_line + tail +
      push_line + " api-key=k1 authorization=Basic\\x20dTpwIHc\\x3d" + tail + push_line + tail +
      push_line + tail;
  EXPECT_EQ(ReadFile(Path("record")), want_record);

  // The temporary channel lives until the end of this full expression, so the raw pointer stays
  // valid for the whole call.
  Reply refused = CallStream(Channel(false).get(), "/TesmorService/CommitStream", commit, key);
  EXPECT_EQ(refused.code, grpc::StatusCode::UNAVAILABLE) << refused.desc;
  EXPECT_EQ(ReadFile(Path("record")), want_record);  // the call never reached the service

  EXPECT_EQ(si.Stop(), 0);
}

TEST_F(StandInTest, PlaysDefaultForMethodWithoutScriptSendsPastClientLimitAndExitsOnEndExit) {
  // 4194300 bytes of msg make a 4194305-byte message: one byte over the client's limit.
  WriteFile(Path("exit"), "push\nsendn 4194300\npush\nsend bye\nend exit\n");
  Server si(Command(StandInPath(), Args({"-scenario", Path("exit")})));
  ASSERT_EQ(si.Line(), "listening on 127.0.0.1:6060");
  auto channel = Channel();

  Reply commit = CallStream(channel.get(), "/TesmorService/CommitStream",
                            MakeCommit("abc", "example/app:1"));
  EXPECT_EQ(commit.code, grpc::StatusCode::OK) << commit.desc;
  // The number of messages in the default script is left open; only the first and the last are
  // pinned, and two are needed for them to differ.
  ASSERT_GE(commit.messages.size(), 2u);
  EXPECT_EQ(commit.messages.front(), CommitMsg(0, "Committing container abc...\n"));
  EXPECT_EQ(commit.messages.back(), CommitMsg(0, "Committed image example/app:1\n"));

  const PushRequest push = MakePush("i", "u", "p");
  Reply big = CallStream(channel.get(), "/TesmorService/PushStream", push);
  EXPECT_EQ(big.code, grpc::StatusCode::RESOURCE_EXHAUSTED) << big.desc;
  EXPECT_NE(big.desc.find("4194305 vs. 4194304"), std::string::npos) << big.desc;

  // The oversized message failed only its own call; the same channel goes on to the second push
  // script. Its message arrives, then the connection drops without a status, which the client
  // reports as Unavailable.
  Reply last = CallStream(channel.get(), "/TesmorService/PushStream", push);
  EXPECT_EQ(last.messages, std::vector<std::string>{PushMsg("bye")});
  EXPECT_EQ(last.code, grpc::StatusCode::UNAVAILABLE) << last.desc;
  EXPECT_EQ(si.Stop(false), 0);
}

// The test-only server without ALPN, which the client tests rely on to be refused.
TEST_F(StandInTest, BareTlsServerIsRefusedForSelectingNoAlpnProtocol) {
  Server bare(Command(TESMOR_BARE_TLS_PATH,
                      Args({"-listen", "127.0.0.1:6060"})));
  ASSERT_EQ(bare.Line(), "listening on 127.0.0.1:6060");
  Reply r = CallStream(Channel().get(), "/TesmorService/CommitStream", MakeCommit("a", "b"));
  EXPECT_EQ(r.code, grpc::StatusCode::UNAVAILABLE);
  // Unavailable also covers a refused certificate or a closed port, so the description has to name
  // ALPN.
  EXPECT_NE(r.desc.find("ALPN"), std::string::npos) << r.desc;
  EXPECT_EQ(bare.Stop(), 0);
}

TEST_F(StandInTest, BadArgumentsExitWithStatus1) {
  // The third line lacks the code that a commit send needs. The same file later stands for a
  // certificate file without any PEM in it.
  WriteFile(Path("bad-scenario"), "commit\nsend 0 ok\nsend oops\n");
  struct Case {
    std::vector<std::string> args;
    std::string err_has;
  } cases[] = {
      {{}, "-cert is required"},
      {Args({"-bogus", "1"}), "unknown flag -bogus"},
      {Args({"stray"}), "unexpected argument"},
      {Args({"-record"}), "needs a value"},
      {Args({"-listen", "nonsense"}), "ADDR:PORT"},
      {Args({"-cert", Path("missing.crt")}), "missing.crt"},
      {Args({"-scenario", Path("bad-scenario")}), "line 3: "},
      {Args({"-cert", Path("bad-scenario")}),
       "cannot serve: -cert " + Path("bad-scenario") + " holds no PEM certificate"},
      {Args({"-key", Path("cert/client.key")}),
       "cannot serve: the certificate and key do not match: -key " + Path("cert/client.key") +
           " is not the key of the certificate in -cert " + Path("server/server.crt") +
           "; give the key that was made with that certificate"},
      {Args({"-key", Path("server/server.crt")}),
       "cannot serve: -key " + Path("server/server.crt") + " holds no unencrypted PEM private key"},
      {Args({"-listen", "192.0.2.1:6060"}),
       "cannot serve on 192.0.2.1:6060: the address is not one of this machine's"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> argv = c.args;
    argv.insert(argv.begin(), StandInPath());
    RunResult r = testing::Run(argv, {});
    EXPECT_EQ(r.status, 1) << c.err_has;
    EXPECT_NE(r.err.find(c.err_has), std::string::npos) << r.err;
    // A start that fails must not have announced that it is listening.
    EXPECT_EQ(r.out, "");
  }
}

TEST_F(StandInTest, RecordFileOfOthersIsNarrowedToItsOwner) {
  WriteFile(Path("old-record"), "earlier line\n");
  // The mode is set explicitly, so the test does not depend on the umask and really starts from a
  // file that others can read.
  ASSERT_EQ(chmod(Path("old-record").c_str(), 0644), 0);
  Server si(Command(StandInPath(), Args({"-record", Path("old-record")})));
  struct stat st;
  ASSERT_EQ(stat(Path("old-record").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  // Narrowing the mode must not truncate the file: earlier records stay.
  EXPECT_EQ(ReadFile(Path("old-record")), "earlier line\n");
  EXPECT_EQ(si.Stop(), 0);
}

// A port below 1024 is refused to a process without CAP_NET_BIND_SERVICE; as root, the
// capability is taken from the stand-in's bounding set so that it meets the same refusal.
TEST_F(StandInTest, PrivilegedPortRefusedIsToldApart) {
  std::vector<std::string> argv = Command(StandInPath(), Args({"-listen", "127.0.0.1:443"}));
  // Only root may shrink the bounding set, and only root needs to. The capability is then gone
  // after the exec, because root's permitted set is limited by the bounding set.
  if (geteuid() == 0) {
    argv.insert(argv.begin(), {"/usr/bin/setpriv", "--bounding-set=-net_bind_service"});
  }
  RunResult r = testing::Run(argv, {});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            "tesmor-stand-in: cannot serve on 127.0.0.1:443: port 443 is a privileged port "
            "(below 1024) and this user may not bind it; give a port of 1024 or above with "
            "-listen (the client dials 6060), or run with CAP_NET_BIND_SERVICE\n");
}

// The trial that a user of the packages makes: a PKI from the stand-in itself, the stand-in
// serving with it, and the client committing with the PKI as its default certificate set.
TEST_F(StandInTest, PkiItMakesServesTheClient) {
  const std::string pki = Path("made-pki");
  RunResult made = testing::Run(Command(StandInPath(), {"-make-pki", pki}), {});
  ASSERT_EQ(made.status, 0) << made.err;
  EXPECT_EQ(made.err, "");
  // The printed settings are the ones handed to the client below, so the advice itself is tested.
  EXPECT_NE(made.out.find("export TESMOR_CERT_DIR=" + pki + " TESMOR_SERVICE_NAME=localhost\n"),
            std::string::npos)
      << made.out;

  Server si(Command(StandInPath(),
                    {"-cert", pki + "/server/server.crt", "-key", pki + "/server/server.key", "-ca",
                     pki + "/cert/root_ca.crt", "-record", Path("made-record")}));
  // No certificate flags are given: the client has to find its files through TESMOR_CERT_DIR. HOME
  // points into the temporary directory, away from the user's own files.
  RunResult commit = testing::Run(
      {ClientPath(), "commit", "-param", R"({"containerId":"c1","image":"example/app:1"})"},
      {{"HOME", *dir_}, {"TESMOR_CERT_DIR", pki}, {"TESMOR_SERVICE_NAME", "localhost"},
       {"TESMOR_API_KEY", "3f2b8c1e-9a4d-4e6f-8b7a-1c2d3e4f5a6b"}});
  EXPECT_EQ(commit.status, 0) << commit.err;
  // rfind with position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(commit.out.rfind("Committing container: c1 -> example/app:1\n", 0), 0u) << commit.out;
  EXPECT_EQ(ReadFile(Path("made-record")).rfind("CommitStream containerId=c1 ", 0), 0u);
  EXPECT_EQ(si.Stop(), 0);
}

// -ready-file appears while the stand-in serves, holding the address it serves (the port the
// system chose for port 0), and goes when it stops; one left over goes at start, even when the
// start then fails.
TEST_F(StandInTest, ReadyFileTellsTheAddressWhileServing) {
  const std::string ready = Path("ready");
  WriteFile(ready, "127.0.0.1:1\n");
  // The client's key does not match the server certificate, so this start fails before serving;
  // the stale file must be gone all the same.
  RunResult failed = testing::Run(
      Command(StandInPath(), {"-cert", Path("server/server.crt"), "-key", Path("cert/client.key"),
                              "-ca", Path("cert/root_ca.crt"), "-ready-file", ready}),
      {});
  EXPECT_EQ(failed.status, 1) << failed.err;
  EXPECT_FALSE(std::filesystem::exists(ready));

  WriteFile(ready, "127.0.0.1:1\n");
  Server si(Command(StandInPath(), Args({"-listen", "127.0.0.1:0", "-ready-file", ready})));
  // Takes what follows the last space of "listening on ADDR:PORT", which is the only way to learn
  // the port chosen.
  const std::string served = si.Line().substr(si.Line().rfind(' ') + 1);
  EXPECT_NE(served, "127.0.0.1:0");
  // Written just after the line.
  for (int i = 0; i < 100 && !std::filesystem::exists(ready); ++i) usleep(100 * 1000);
  // The wait above gives up after 100 pauses of 100 ms, about 10 seconds, so a file that never
  // appears fails the test instead of hanging it.
  EXPECT_EQ(ReadFile(ready), served + "\n");
  EXPECT_EQ(si.Stop(), 0);
  // Checked only after Stop has returned, since the file is removed during shutdown.
  EXPECT_FALSE(std::filesystem::exists(ready));
}

TEST_F(StandInTest, HelpTeachesTheFlagsAndExitsZero) {
  // Only key words are looked for, so the help can be reworded freely as long as it still mentions
  // them.
  for (const char* flag : {"-h", "--help"}) {
    RunResult r = testing::Run({StandInPath(), flag}, {});
    EXPECT_EQ(r.status, 0) << flag;
    EXPECT_EQ(r.err, "") << flag;
    for (const char* word : {"-listen", "-scenario", "-record", "-ready-file", "-make-pki", "-name",
                             "end status",
                             "man tesmor-stand-in"}) {
      EXPECT_NE(r.out.find(word), std::string::npos) << flag << " lacks " << word;
    }
  }
}

}  // namespace
}  // namespace tesmor::testing

// The resolver choice and the log handlers are set before any test can create a channel. The last
// argument of setenv, 0, lets a value already in the environment win.
int main(int argc, char** argv) {
  // gRPC's c-ares resolver leaks a few bytes per lookup of "localhost", which LeakSanitizer
  // reports; the system resolver does not.
  setenv("GRPC_DNS_RESOLVER", "native", 0);
  gpr_set_log_verbosity(GPR_LOG_SEVERITY_ERROR);
  gpr_set_log_function([](gpr_log_func_args*) {});
  // Serializing the test's invalid UTF-8 would otherwise print a complaint from protobuf in the
  // middle of the test output.
  google::protobuf::SetLogHandler(
      [](google::protobuf::LogLevel, const char*, int, const std::string&) {});
  ::testing::InitGoogleTest(&argc, argv);
  return tesmor::testing::SuiteStatus(RUN_ALL_TESTS());
}
