// The client's TLS identity from end to end: build/tesmor commit run with certificate, key
// and CA files made at test time, and with the system roots pointed at test directories.
// Every failure must be reported by the right step, in the right form, with the right
// status; accepted identities must get past the identity checks to the connection.
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/run.h"

namespace tesmor {
namespace {

// Makes, under M, the extra material the default set lacks. $2 is the default set.
constexpr const char* kMakeMaterial = R"(set -eu
cd "$1"
pki=$2
q() { "$@" >/dev/null 2>&1 || { echo "failed: $*" >&2; exit 1; }; }
# A second RSA identity, its key in the RSA-specific form.
q openssl req -x509 -newkey rsa:2048 -nodes -keyout rsa2.p8 -out rsa2.crt -days 2 -subj /CN=other
q openssl pkey -in rsa2.p8 -traditional -out rsa2.key
# The default key as PKCS #8, and encrypted in both forms.
q openssl pkey -in "$pki/cert/client.key" -out client.p8
q openssl pkey -in "$pki/cert/client.key" -traditional -aes128 -passout pass:secret -out enc-rsa.key
q openssl pkcs8 -topk8 -in "$pki/cert/client.key" -v2 aes-128-cbc -passout pass:secret -out enc-p8.key
# EC (SEC 1 and PKCS #8), Ed25519, Ed448.
q openssl ecparam -name prime256v1 -genkey -noout -out ec.key
q openssl req -x509 -key ec.key -out ec.crt -days 2 -subj /CN=ec
q openssl pkey -in ec.key -out ec.p8
q openssl genpkey -algorithm ED25519 -out ed25519.key
q openssl req -x509 -key ed25519.key -out ed25519.crt -days 2 -subj /CN=ed25519
q openssl genpkey -algorithm ED448 -out ed448.key
q openssl req -x509 -key ed448.key -out ed448.crt -days 2 -subj /CN=ed448
)";

std::string Replace(std::string text, const std::string& from, const std::string& to) {
  for (size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size()) {
    text.replace(at, from.size(), to);
  }
  return text;
}

enum class Want { kFatal, kPanic, kAccepted };

// One run. Paths and messages write the test's directory as "T".
struct Row {
  const char* name;
  std::vector<std::string> flags;                        // after "commit -param ..."
  std::map<std::string, std::optional<std::string>> env;  // changes to the base environment
  Want want;
  std::string message;  // fatal log or panic message
};

const std::regex kFatalStamp(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )");

bool HasFatalLogLine(const std::string& err) {
  const std::regex line(R"((^|\n)\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )");
  return std::regex_search(err, line);
}

class IdentityTest : public ::testing::Test {
 protected:
  void SetUp() override {
    t_ = testing::MakeTempDir();
    testing::MakePki(t_ + "/pki");
    std::filesystem::create_directories(t_ + "/m");
    std::filesystem::create_directories(t_ + "/home");
    std::filesystem::create_directories(t_ + "/empty-dir");
    testing::WriteFile(t_ + "/make.sh", kMakeMaterial);
    const std::string cmd = "bash '" + t_ + "/make.sh' '" + t_ + "/m' '" + t_ + "/pki'";
    ASSERT_EQ(std::system(cmd.c_str()), 0);

    const std::string m = t_ + "/m/";
    const std::string crt = testing::ReadFile(t_ + "/pki/cert/client.crt");
    const std::string key = testing::ReadFile(t_ + "/pki/cert/client.key");
    const std::string root = testing::ReadFile(t_ + "/pki/cert/root_ca.crt");
    const std::string p8 = testing::ReadFile(m + "client.p8");
    ASSERT_NE(crt.find("-----BEGIN CERTIFICATE-----\n"), std::string::npos);
    ASSERT_NE(key.find("-----BEGIN RSA PRIVATE KEY-----\n"), std::string::npos);
    ASSERT_NE(p8.find("-----BEGIN PRIVATE KEY-----\n"), std::string::npos);

    testing::WriteFile(m + "empty", "");
    testing::WriteFile(m + "chain-and-key.pem", crt + key);
    testing::WriteFile(m + "two-keys.pem", key + testing::ReadFile(m + "ec.key"));
    testing::WriteFile(m + "bad-leaf.crt",
                       "-----BEGIN CERTIFICATE-----\nMAMCAQE=\n-----END CERTIFICATE-----\n");
    // Text around the blocks and blanks after the BEGIN lines are allowed.
    testing::WriteFile(m + "loose.crt",
                       "client chain\n" +
                           Replace(Replace(crt, "-----BEGIN CERTIFICATE-----\n",
                                           "-----BEGIN CERTIFICATE----- \t\n"),
                                   "-----END CERTIFICATE-----\n",
                                   "-----END CERTIFICATE-----\nbetween: blocks\n"));
    testing::WriteFile(m + "p8-as-rsa.key",
                       Replace(p8, " PRIVATE KEY-----", " RSA PRIVATE KEY-----"));
    testing::WriteFile(m + "two-cas.crt", root + testing::ReadFile(m + "ec.crt"));
    testing::WriteFile(m + "ca-with-header.crt",
                       Replace(root, "-----BEGIN CERTIFICATE-----\n",
                               "-----BEGIN CERTIFICATE-----\nNote: for tests\n\n"));
    testing::WriteFile(m + "ca-not-der.crt", testing::ReadFile(m + "bad-leaf.crt"));
    std::filesystem::create_directories(m + "roots-dir");
    testing::WriteFile(m + "roots-dir/ec.pem", testing::ReadFile(m + "ec.crt"));
  }

  void TearDown() override { std::filesystem::remove_all(t_); }

  std::string t_;
};

TEST_F(IdentityTest, Table) {
  const std::optional<std::string> unset;
  const std::string no_pem_cert = "tls: failed to find any PEM data in certificate input";
  const std::string no_match = "tls: private key does not match public key";
  const std::string bad_key = "tls: failed to parse private key";
  const std::string bad_ca = "invalid cert in CA PEM";
  const std::map<std::string, std::optional<std::string>> broken_roots = {
      {"SSL_CERT_FILE", "T/m/roots-dir"}, {"SSL_CERT_DIR", "T/empty-dir"}};

  const Row rows[] = {
      // Reading the sources.
      {"certificate file missing", {"-secret", "T/m/none.crt"}, {}, Want::kFatal,
       "open T/m/none.crt: no such file or directory"},
      {"certificate path is a directory", {"-secret", "T/m"}, {}, Want::kFatal,
       "read T/m: is a directory"},
      {"key file missing", {"-key", "T/m/none.key"}, {}, Want::kFatal,
       "open T/m/none.key: no such file or directory"},
      {"certificate given, default key missing", {"-secret", "T/pki/cert/client.crt"},
       {{"TESMOR_CERT_DIR", "T/m"}}, Want::kFatal,
       "open T/m/cert/client.key: no such file or directory"},
      {"CA file missing", {"-ca", "T/m/none.crt"}, {}, Want::kFatal,
       "open T/m/none.crt: no such file or directory"},
      {"CA path is a directory", {"-ca", "T/m"}, {}, Want::kFatal, "read T/m: is a directory"},
      {"endless certificate file", {"-secret", "/dev/zero"}, {}, Want::kFatal,
       "read /dev/zero: file is larger than 16 MiB"},
      {"endless CA file", {"-ca", "/dev/zero"}, {}, Want::kFatal,
       "read /dev/zero: file is larger than 16 MiB"},
      // The certificate text.
      {"certificate and key swapped", {"-secret", "T/pki/cert/client.key", "-key", "T/pki/cert/client.crt"},
       {}, Want::kFatal,
       "tls: failed to find certificate PEM data in certificate input, but did find a private "
       "key; PEM inputs may have been switched"},
      {"empty certificate file", {"-secret", "T/m/empty"}, {}, Want::kFatal, no_pem_cert},
      {"two keys as certificate", {"-secret", "T/m/two-keys.pem"}, {}, Want::kFatal,
       "tls: failed to find \"CERTIFICATE\" PEM block in certificate input after skipping PEM "
       "blocks of the following types: [RSA PRIVATE KEY EC PRIVATE KEY]"},
      // The key text.
      {"empty key file", {"-key", "T/m/empty"}, {}, Want::kFatal,
       "tls: failed to find any PEM data in key input"},
      {"one certificate as key", {"-key", "T/pki/cert/root_ca.crt"}, {}, Want::kFatal,
       "tls: found a certificate rather than a key in the PEM for the private key"},
      {"two certificates as key", {"-key", "T/pki/cert/client.crt"}, {}, Want::kFatal,
       "tls: failed to find PEM block with type ending in \"PRIVATE KEY\" in key input after "
       "skipping PEM blocks of the following types: [CERTIFICATE CERTIFICATE]"},
      // The leaf and the key.
      {"leaf that does not parse", {"-secret", "T/m/bad-leaf.crt"}, {}, Want::kFatal,
       "x509: malformed certificate: wrong tag"},
      {"encrypted key, RSA-specific form", {"-key", "T/m/enc-rsa.key"}, {}, Want::kFatal, bad_key},
      {"encrypted key, PKCS #8", {"-key", "T/m/enc-p8.key"}, {}, Want::kFatal, bad_key},
      {"Ed448 key", {"-secret", "T/m/ed448.crt", "-key", "T/m/ed448.key"}, {}, Want::kFatal,
       "tls: found unknown private key type in PKCS#8 wrapping"},
      {"Ed448 leaf with the default key", {"-secret", "T/m/ed448.crt"}, {}, Want::kFatal,
       "tls: unknown public key algorithm"},
      {"EC leaf with the default RSA key", {"-secret", "T/m/ec.crt"}, {}, Want::kFatal,
       "tls: private key type does not match public key type"},
      {"default leaf with another RSA key", {"-key", "T/m/rsa2.key"}, {}, Want::kFatal, no_match},
      {"another RSA leaf with the default key", {"-secret", "T/m/rsa2.crt"}, {}, Want::kFatal,
       no_match},
      // The CA text.
      {"empty CA file", {"-ca", "T/m/empty"}, {}, Want::kPanic, bad_ca},
      {"CA file with a key only", {"-ca", "T/pki/cert/client.key"}, {}, Want::kPanic, bad_ca},
      {"CA certificate with a header line", {"-ca", "T/m/ca-with-header.crt"}, {}, Want::kPanic,
       bad_ca},
      {"CA block that is no certificate", {"-ca", "T/m/ca-not-der.crt"}, {}, Want::kPanic, bad_ca},
      // The system roots.
      {"unreadable bundle, no certificate in the directories", {}, broken_roots, Want::kFatal,
       "read T/m/roots-dir: is a directory"},
      {"endless root bundle", {}, {{"SSL_CERT_FILE", "/dev/zero"}}, Want::kFatal,
       "read /dev/zero: file is larger than 16 MiB"},
      {"certificate directory that is a file", {},
       {{"SSL_CERT_FILE", "T/none"}, {"SSL_CERT_DIR", "T/m/ec.crt"}}, Want::kFatal,
       "open T/m/ec.crt: not a directory"},
      // Which failure wins.
      {"missing key before roots and CA", {"-key", "T/m/none.key", "-ca", "T/m/none.crt"},
       broken_roots, Want::kFatal, "open T/m/none.key: no such file or directory"},
      {"bad pair before roots", {"-key", "T/m/rsa2.key"}, broken_roots, Want::kFatal, no_match},
      {"roots before a missing CA", {"-ca", "T/m/none.crt"}, broken_roots, Want::kFatal,
       "read T/m/roots-dir: is a directory"},
      {"roots before an empty CA", {"-ca", "T/m/empty"}, broken_roots, Want::kFatal,
       "read T/m/roots-dir: is a directory"},
      // Accepted identities and trust.
      {"default set", {}, {}, Want::kAccepted, ""},
      {"default set, the machine's roots", {},
       {{"SSL_CERT_FILE", unset}, {"SSL_CERT_DIR", unset}}, Want::kAccepted, ""},
      {"RSA key as PKCS #8", {"-key", "T/m/client.p8"}, {}, Want::kAccepted, ""},
      {"PKCS #8 key under the RSA type word", {"-key", "T/m/p8-as-rsa.key"}, {}, Want::kAccepted, ""},
      {"EC, SEC 1 key", {"-secret", "T/m/ec.crt", "-key", "T/m/ec.key"}, {}, Want::kAccepted, ""},
      {"EC, PKCS #8 key", {"-secret", "T/m/ec.crt", "-key", "T/m/ec.p8"}, {}, Want::kAccepted, ""},
      {"Ed25519", {"-secret", "T/m/ed25519.crt", "-key", "T/m/ed25519.key"}, {}, Want::kAccepted, ""},
      {"one file holding chain and key",
       {"-secret", "T/m/chain-and-key.pem", "-key", "T/m/chain-and-key.pem"}, {}, Want::kAccepted, ""},
      {"text around blocks, blanks after BEGIN", {"-secret", "T/m/loose.crt"}, {}, Want::kAccepted, ""},
      {"CA file with two certificates", {"-ca", "T/m/two-cas.crt"}, {}, Want::kAccepted, ""},
      {"CA certificate already among the system roots", {"-ca", "T/pki/cert/root_ca.crt"},
       {{"SSL_CERT_FILE", "T/pki/cert/root_ca.crt"}}, Want::kAccepted, ""},
      {"unreadable bundle, certificates in a directory", {},
       {{"SSL_CERT_FILE", "T/m/roots-dir"}, {"SSL_CERT_DIR", "T/m/roots-dir"}}, Want::kAccepted, ""},
      {"no bundle and no directory", {},
       {{"SSL_CERT_FILE", "T/none"}, {"SSL_CERT_DIR", "T/none"}}, Want::kAccepted, ""},
  };

  const std::map<std::string, std::optional<std::string>> base = {
      {"HOME", "T/home"},
      {"PATH", "/usr/local/bin:/usr/bin:/bin"},
      {"TESMOR_CERT_DIR", "T/pki"},
      {"TESMOR_API_KEY", "00000000-0000-0000-0000-000000000000"},
      {"SSL_CERT_FILE", "T/none"},
      {"SSL_CERT_DIR", "T/empty-dir"},
  };
  auto here = [this](const std::string& s) { return Replace(s, "T/", t_ + "/"); };

  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::vector<std::string> argv = {testing::ClientPath(), "commit", "-param",
                                     R"({"containerId":"c","image":"i"})"};
    for (const std::string& flag : row.flags) argv.push_back(here(flag));
    auto env_spec = base;
    for (const auto& [name, value] : row.env) env_spec[name] = value;
    testing::Env env;
    for (const auto& [name, value] : env_spec) {
      if (value) env[name] = here(*value);
    }

    testing::RunResult r = testing::Run(argv, env);
    const std::string message = here(row.message);
    switch (row.want) {
      case Want::kFatal:
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        ASSERT_GE(r.err.size(), 20u) << r.err;
        EXPECT_TRUE(std::regex_match(r.err.substr(0, 20), kFatalStamp)) << r.err;
        EXPECT_EQ(r.err.substr(20), message + "\n");
        break;
      case Want::kPanic:
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.err.substr(0, r.err.find('\n')), "panic: " + message) << r.err;
        break;
      case Want::kAccepted:
        EXPECT_NE(r.status, 1) << r.out << r.err;
        EXPECT_EQ(r.signal, 0);
        EXPECT_FALSE(HasFatalLogLine(r.err)) << r.err;
        EXPECT_EQ(r.err.find(bad_ca), std::string::npos) << r.err;
        break;
    }
  }
}

}  // namespace
}  // namespace tesmor
