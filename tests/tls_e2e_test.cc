// The client's side of the TLS handshake: build/tesmor against tesmor-raw-h2 (answering every
// request well) set up to select no ALPN protocol, to name other certificate authorities, to
// offer only some TLS 1.2 cipher suites, or to insist on a client certificate.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/client_test.h"
#include "tests/support/run.h"
#include "tests/support/stand_in.h"

namespace tesmor::testing {
namespace {

constexpr char kOpenFailed[] = "panic: CommitStream failed: rpc error: code = Unavailable desc = ";

class TlsTest : public ClientTest {
 protected:
  static void SetUpTestSuite() {
    ClientTest::SetUpTestSuite();
    // A root CA with a name of its own: every PKI from MakePki names its root alike.
    other_ca_ = new std::string(MakeTempDir() + "/other_ca.crt");
    std::string cmd = "openssl req -x509 -newkey rsa:2048 -nodes -keyout /dev/null -out '" +
                      *other_ca_ + "' -days 30 -subj '/CN=tesmor other root CA' >/dev/null 2>&1";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
  }

  // tesmor-raw-h2 answering well, with `extra` flags.
  std::vector<std::string> ServerArgs(const std::vector<std::string>& extra) const {
    std::vector<std::string> args = {TESMOR_RAW_H2_PATH, "-listen", "127.0.0.1:6060", "-cert",
                                     *pki_ + "/server/server.crt", "-key",
                                     *pki_ + "/server/server.key", "-ca",
                                     *pki_ + "/cert/root_ca.crt", "-case", "ok", "-record",
                                     record_};
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
  }

  RunResult Commit(const Env& env) {
    return tesmor::testing::Run(
        {ClientPath(), "commit", "-param", R"({"containerId":"c","image":"i"})"}, env);
  }

  // Expects the commit to have gone through.
  static void ExpectCommitted(const RunResult& r) {
    EXPECT_EQ(r.out, "Committing container: c -> i\nhello\n");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
  }

  // Expects the call to have failed to open, with `part` in the description.
  static void ExpectOpenFailed(const RunResult& r, const std::string& part) {
    std::string first = FirstLine(r.err);
    EXPECT_EQ(first.rfind(kOpenFailed, 0), 0u) << r.err;
    EXPECT_NE(first.find(part), std::string::npos) << first;
    EXPECT_EQ(r.out, "Committing container: c -> i\n");
    EXPECT_EQ(r.status, 2);
  }

  inline static std::string* other_ca_ = nullptr;  // issued nothing the client has
};

TEST_F(TlsTest, ServerMustSelectH2UnlessEnforcementIsOff) {
  Server server(ServerArgs({"-alpn", "none"}));
  struct Case {
    std::optional<std::string> enforce;  // GRPC_ENFORCE_ALPN_ENABLED
    bool committed;
  } cases[] = {
      {std::nullopt, false}, {"false", true}, {"FALSE", true}, {"0", false}, {"no", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.enforce.value_or("(unset)"));
    Env env = ClientEnv();
    if (c.enforce) env["GRPC_ENFORCE_ALPN_ENABLED"] = *c.enforce;
    RunResult r = Commit(env);
    if (c.committed) {
      ExpectCommitted(r);
    } else {
      ExpectOpenFailed(r, "credentials: cannot check peer: missing selected ALPN property");
    }
  }
}

// The client offers its chain only when the server's certificate request names an authority
// that issued a certificate in it; otherwise it answers with an empty certificate list.
TEST_F(TlsTest, ClientCertificateFollowsNamedAuthorities) {
  struct Case {
    std::string what;
    std::string names;  // -client-ca-names
    std::string certs;  // what the record must show
  } cases[] = {
      {"an unrelated root", *other_ca_, " certs=0"},
      {"the client's own root", *pki_ + "/cert/root_ca.crt", " certs=2"},  // leaf, intermediate
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::remove(record_.c_str());
    Server server(ServerArgs({"-client-auth", "request", "-client-ca-names", c.names}));
    ExpectCommitted(Commit(ClientEnv()));
    std::string record = ReadFile(record_);
    EXPECT_TRUE(record.find(c.certs + " ") != std::string::npos ||
                record.find(c.certs + "\n") != std::string::npos)
        << record;
  }
}

TEST_F(TlsTest, WithheldCertificateRefusedByTheService) {
  Server server(ServerArgs(
      {"-client-auth", "require", "-client-ca-names", *other_ca_}));
  ExpectOpenFailed(Commit(ClientEnv()),
                   "tls: the service refused the client certificate (alert: certificate "
                   "required)");
}

// HTTP/2 rules out TLS 1.2 cipher suites without an ephemeral key exchange.
TEST_F(TlsTest, Tls12CipherSuites) {
  struct Case {
    std::string suites;
    bool committed;
  } cases[] = {
      {"AES128-GCM-SHA256", false},
      {"ECDHE-RSA-AES128-GCM-SHA256", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.suites);
    Server server(ServerArgs({"-tls12-ciphers", c.suites}));
    RunResult r = Commit(ClientEnv());
    if (c.committed) {
      ExpectCommitted(r);
    } else {
      ExpectOpenFailed(r, "");
    }
  }
}

}  // namespace
}  // namespace tesmor::testing
