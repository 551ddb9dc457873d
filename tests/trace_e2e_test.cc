// The connection trace (TESMOR_TRACE) end to end: build/tesmor against the stand-in and
// tesmor-raw-h2, with a DNS server of the test's own publishing a service config (run under
// tests/support/with-private-dns.sh). Each stage shows up where it happens, no secret shows up
// anywhere, and a trace that is off leaves every byte as it was.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "tests/support/client_test.h"
#include "tests/support/dns_responder.h"
#include "tests/support/run.h"
#include "tests/support/stand_in.h"

namespace tesmor::testing {
namespace {

constexpr char kPassword[] = "registry-hunter2";
constexpr char kProxyPassword[] = "proxy-s3cret";
// "ann:registry-hunter2" in Base64, as the authorization header carries it.
constexpr char kBasic[] = "YW5uOnJlZ2lzdHJ5LWh1bnRlcjI=";

class TraceTest : public PrivateDnsTest {
 protected:
  void SetUp() override {
    PrivateDnsTest::SetUp();
    if (IsSkipped()) return;
    DnsZone zone;
    zone["_grpc_config.localhost"].txt = {TxtRecord(
        R"(grpc_config=[{"serviceConfig":{"methodConfig":[{"name":[{}],"retryPolicy":)"
        R"({"maxAttempts":2,"initialBackoff":"0.1s","maxBackoff":"0.1s","backoffMultiplier":1,)"
        R"("retryableStatusCodes":["UNAVAILABLE"]}}]}}])")};
    dns_ = std::make_unique<DnsResponder>(zone, "127.0.0.1", 53);
  }

  // A test that rewrote the private resolv.conf leaves it as the next one expects it.
  void TearDown() override {
    if (!IsSkipped()) WriteFile("/etc/resolv.conf", "nameserver 127.0.0.1\n");
  }

  Env TraceEnv(const std::string& trace = "1") const {
    Env env = ClientEnv();
    env["TESMOR_TRACE"] = trace;
    // Loopback is never proxied: the setting shows in the trace, the connection goes direct.
    env["HTTPS_PROXY"] = std::string("http://ann:") + kProxyPassword + "@127.0.0.1:3128";
    return env;
  }

  RunResult Commit(const Env& env) {
    return tesmor::testing::Run(
        {ClientPath(), "commit", "-param", R"({"containerId":"c","image":"i"})"}, env, 60);
  }

  RunResult Push(const Env& env) {
    return tesmor::testing::Run(
        {ClientPath(), "push", "-param",
         std::string(R"({"image":"repo/app:1","username":"ann","password":")") + kPassword +
             R"("})"},
        env, 60);
  }

  // Every secret the runs hold: none may appear on either stream.
  std::vector<std::string> Secrets() const {
    std::vector<std::string> secrets = {kApiKey, kPassword, kProxyPassword, kBasic};
    // A line of the client's private key.
    const std::string key = ReadFile(*pki_ + "/cert/client.key");
    const size_t start = key.find('\n') + 1;
    secrets.push_back(key.substr(start, key.find('\n', start) - start));
    return secrets;
  }

  void ExpectNoSecret(const RunResult& r) {
    for (const std::string& secret : Secrets()) {
      ASSERT_GT(secret.size(), 8u);
      EXPECT_EQ(r.out.find(secret), std::string::npos) << "stdout shows " << secret;
      EXPECT_EQ(r.err.find(secret), std::string::npos) << "stderr shows " << secret;
    }
  }

  // The trace lines of `err` with stage `stage` that contain `text`.
  static int Lines(const std::string& err, const std::string& stage, const std::string& text) {
    int n = 0;
    size_t at = 0;
    while ((at = err.find("tesmor trace +", at)) != std::string::npos) {
      const size_t end = err.find('\n', at);
      const std::string line = err.substr(at, end - at);
      const size_t tag = line.find("ms ");
      if (tag != std::string::npos && line.compare(tag + 3, stage.size() + 1, stage + ":") == 0 &&
          line.find(text) != std::string::npos) {
        ++n;
      }
      at = end;
    }
    return n;
  }

  std::unique_ptr<DnsResponder> dns_;
};

// Each stage of a push that the service config retries once, with its secrets kept out.
TEST_F(TraceTest, ShowsEveryStageAndNoSecret) {
  WriteFile(scenario_, "push\nend status Unavailable busy\npush\nsend layer\nend ok\n");
  Server server(StandInArgs(*pki_, scenario_, record_));
  RunResult r = Push(TraceEnv());
  EXPECT_EQ(r.out, "Push attempt 1/3...\nlayerPush complete.\n");
  EXPECT_EQ(r.status, 0);
  struct Want {
    const char* stage;
    const char* text;
  } wants[] = {
      {"settings", "service localhost:6060, certificate "},
      {"settings", "proxy 127.0.0.1:3128 from HTTPS_PROXY (with credentials, not shown)"},
      {"config", "TXT _grpc_config.localhost: answered: grpc_config=[{"},
      {"config", "in use: 1 method config(s), pick_first"},
      {"config", "method config for /TesmorService/PushStream: retryPolicy with 2 attempts;"},
      {"dns", "localhost is "},
      {"connect", "dial 127.0.0.1:6060"},
      {"connect", "connected, TLS starts"},
      {"tls", "ALPN h2"},
      {"tls", "server certificate subject CN=localhost, names DNS:localhost"},
      {"tls", "client certificate requested, ours sent"},
      {"http2", "SETTINGS "},
      {"call", "/TesmorService/PushStream on 127.0.0.1:6060 stream 1, metadata "},
      {"call", "api-key, authorization"},
      {"call", "stream 1 ended: rpc error: code = Unavailable desc = busy"},
      {"retry", "retry policy: attempt 2 after "},
      {"call", "stream 3: message "},
      {"call", "stream 3 ended: OK"},
  };
  for (const Want& w : wants) {
    EXPECT_GE(Lines(r.err, w.stage, w.text), 1) << w.stage << ": " << w.text << "\n" << r.err;
  }
  ExpectNoSecret(r);
}

// The failure kinds, traced: no service, a service that refuses a stream, one that resets a
// stream, one that answers in HTTP/1. None shows a secret; each says what happened.
TEST_F(TraceTest, FailuresShowWhatHappenedAndNoSecret) {
  struct Case {
    const char* wire_case;  // empty: nothing listens
    const char* stage;
    const char* text;
  } cases[] = {
      {"", "connect", "failed: dial 127.0.0.1:6060: connection refused"},
      {"refuse-once", "retry", "transparent resend 1 of 5"},
      {"refuse-once", "http2", "RST_STREAM REFUSED_STREAM on stream 1"},
      {"goaway-once", "http2", "GOAWAY NO_ERROR, last stream 0"},
      {"rst-internal", "call", "stream 1 ended: rpc error: code = Internal"},
      {"http1", "connect", "failed: http2: the service at 127.0.0.1:6060 answered in HTTP/1"},
      {"bad-frame", "http2", "our GOAWAY"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.wire_case);
    std::unique_ptr<Server> server;
    if (c.wire_case[0] != '\0') {
      server = std::make_unique<Server>(std::vector<std::string>{
          TESMOR_RAW_H2_PATH, "-listen", "127.0.0.1:6060", "-cert", *pki_ + "/server/server.crt",
          "-key", *pki_ + "/server/server.key", "-case", c.wire_case});
    }
    RunResult r = Push(TraceEnv());
    EXPECT_GE(Lines(r.err, c.stage, c.text), 1) << r.err;
    ExpectNoSecret(r);
  }
}

// The text after `label` in `line` up to the next comma or the end.
std::string Field(const std::string& line, const std::string& label) {
  const size_t at = line.find(label);
  if (at == std::string::npos) return "";
  const size_t start = at + label.size();
  return line.substr(start, line.find_first_of(",\n", start) - start);
}

// The first line of `err` that contains `text`.
std::string LineWith(const std::string& err, const std::string& text) {
  const size_t at = err.find(text);
  if (at == std::string::npos) return "";
  const size_t start = err.rfind('\n', at) + 1;  // npos + 1 is 0
  return err.substr(start, err.find('\n', at) - start);
}

// Failures before any request is sent, traced: a DNS server that never answers, and a service
// whose certificate comes from another CA (one that names its root as ours does, as every
// PKI of MakePki does: only the key ids tell the two apart). Each line says what failed and
// against what; none shows a secret, and the abort's line is the message the client gives
// without the trace.
TEST_F(TraceTest, UnreachedServiceShowsWhyAndNoSecret) {
  const std::string other = MakeTempDir();
  MakePki(other);
  const std::string ca_file = *pki_ + "/cert/root_ca.crt";
  enum class Setup { kSilentDns, kOtherCa };
  struct Want {
    const char* stage;
    std::string text;
  };
  struct Case {
    const char* what;
    Setup setup;
    std::string panic;  // the abort's line
    std::vector<Want> wants;
  } cases[] = {
      // Two attempts: the lookup of the service config is given up before c-ares' own second
      // round ends, which once reported "Channel is being destroyed".
      {"silent DNS", Setup::kSilentDns,
       "panic: CommitStream failed: rpc error: code = Unavailable desc = resolve svc.test: "
       "temporary failure in name resolution (no answer in time from nameserver 127.0.0.1)",
       {{"config",
         "TXT _grpc_config.svc.test: timed out (no answer in time from nameserver 127.0.0.1) ("},
        {"dns", "svc.test: resolve svc.test: temporary failure in name resolution (no answer "
                "in time from nameserver 127.0.0.1) ("}}},
      {"another CA", Setup::kOtherCa,
       "panic: CommitStream failed: rpc error: code = Unavailable desc = tls: failed to verify "
       "the server's certificate: self-signed certificate in certificate chain (not signed by a "
       "trusted root or by the service's CA)",
       {{"tls", "127.0.0.1:6060: server certificate 1 of 2: subject CN=localhost, names "
                "DNS:localhost, issuer CN=tesmor dev root CA, valid from "},
        {"tls", "127.0.0.1:6060: server certificate 2 of 2: subject CN=tesmor dev root CA, "
                "names none, issuer CN=tesmor dev root CA, valid from "},
        {"tls", "127.0.0.1:6060: check failed: chain to a trusted root, at server certificate "
                "2: self-signed certificate in certificate chain (trusted: the 1 certificate "
                "of CA file " + ca_file + ", and the system roots)"},
        {"tls", "127.0.0.1:6060: CA file " + ca_file + ", certificate 1 of 1: subject "
                "CN=tesmor dev root CA, names none, issuer CN=tesmor dev root CA, valid from "},
        {"connect", "127.0.0.1:6060: failed: tls: failed to verify the server's certificate"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Env env = TraceEnv();
    std::unique_ptr<Server> server;
    switch (c.setup) {
      case Setup::kSilentDns: {
        WriteFile("/etc/resolv.conf", "nameserver 127.0.0.1\noptions timeout:1 attempts:2\n");
        DnsZone zone;
        zone["*"].mode = DnsMode::kSilent;
        dns_.reset();
        dns_ = std::make_unique<DnsResponder>(zone, "127.0.0.1", 53);
        env["TESMOR_SERVICE_NAME"] = "svc.test";
        break;
      }
      case Setup::kOtherCa:
        WriteFile(scenario_, "commit\nend ok\n");
        server = std::make_unique<Server>(StandInArgs(other, scenario_, record_));
        break;
    }
    const RunResult r = Commit(env);
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("\n" + c.panic + "\n"), std::string::npos) << r.err;
    for (const Want& w : c.wants) {
      EXPECT_GE(Lines(r.err, w.stage, w.text), 1) << w.stage << ": " << w.text << "\n" << r.err;
    }
    if (c.setup == Setup::kOtherCa) {
      // The root the server sent and the CA file's differ in their key ids.
      const std::string sent = Field(LineWith(r.err, "server certificate 2 of 2"), ", key id ");
      const std::string ours = Field(LineWith(r.err, "CA file " + ca_file + ", certificate 1"),
                                     ", key id ");
      EXPECT_EQ(sent.size(), 59u) << r.err;  // 20 bytes, as OpenSSL prints them
      EXPECT_EQ(ours.size(), 59u) << r.err;
      EXPECT_NE(sent, ours);
    }
    ExpectNoSecret(r);
  }
}

// Unset, empty or "0", the trace is off: both streams and the exit status are as they always
// were.
TEST_F(TraceTest, OffChangesNothing) {
  WriteFile(scenario_, "commit\nsend 0 step\nsend 1 careful\nend status NotFound gone\n");
  Server server(StandInArgs(*pki_, scenario_, record_));
  auto commit = [&](const Env& env) {
    return tesmor::testing::Run(
        {ClientPath(), "commit", "-param", R"({"containerId":"c","image":"i"})"}, env, 60);
  };
  const RunResult plain = commit(ClientEnv());
  ASSERT_EQ(plain.status, 2);
  for (const char* off : {"", "0"}) {
    SCOPED_TRACE(std::string("TESMOR_TRACE=") + off);
    Env env = ClientEnv();
    env["TESMOR_TRACE"] = off;
    const RunResult r = commit(env);
    EXPECT_EQ(r.out, plain.out);
    EXPECT_EQ(r.err, plain.err);
    EXPECT_EQ(r.status, plain.status);
  }
  // On, standard output is unchanged and the panic still ends standard error.
  const RunResult traced = commit(TraceEnv());
  EXPECT_EQ(traced.out, plain.out);
  EXPECT_NE(traced.err.find(plain.err.substr(0, plain.err.find('\n'))), std::string::npos);
  EXPECT_EQ(traced.status, plain.status);
}

}  // namespace
}  // namespace tesmor::testing
