// A fixture for end-to-end tests of the commands: one development PKI per test suite, a fresh
// home directory, scenario and record file per test, and the client's environment.
#ifndef TESMOR_TESTS_SUPPORT_CLIENT_TEST_H_
#define TESMOR_TESTS_SUPPORT_CLIENT_TEST_H_

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "tests/support/run.h"

namespace tesmor::testing {

inline constexpr char kApiKey[] = "3f2b8c1e-9a4d-4e6f-8b7a-1c2d3e4f5a6b";

/// Whether this process runs in a network namespace of its own, made for it by
/// tests/support/in-netns.sh or with-private-dns.sh (they set TESMOR_NETNS=1). Only then may a
/// test change the network (loopback's MTU, nftables rules): run directly, even as root, those
/// would be the host's.
inline bool InOwnNetns() {
  const char* marker = std::getenv("TESMOR_NETNS");
  return marker != nullptr && std::string(marker) == "1";
}

class ClientTest : public ::testing::Test {
 protected:
  // Once per process: a suite derived from another one's fixture shares its PKI.
  static void SetUpTestSuite() {
    if (pki_ != nullptr) return;
    pki_ = new std::string(MakeTempDir());
    MakePki(*pki_);
  }

  void SetUp() override {
    dir_ = MakeTempDir();
    scenario_ = dir_ + "/scenario";
    record_ = dir_ + "/record";
  }

  /// The client's whole environment: nothing else is inherited.
  Env ClientEnv() const {
    return Env{{"HOME", dir_},
               {"PATH", "/usr/bin:/bin"},
               {"TESMOR_CERT_DIR", *pki_},
               {"TESMOR_SERVICE_NAME", "localhost"},
               {"TESMOR_API_KEY", kApiKey}};
  }

  static std::string FirstLine(const std::string& text) { return text.substr(0, text.find('\n')); }

  inline static std::string* pki_ = nullptr;  // the suite's PKI (dev-pki.sh layout)
  std::string dir_, scenario_, record_;
};

/// ClientTest for tests that run their own DNS server: skipped unless the test runs with a
/// private resolver (tests/support/with-private-dns.sh). A derived SetUp returns when
/// IsSkipped().
class PrivateDnsTest : public ClientTest {
 protected:
  void SetUp() override {
    ClientTest::SetUp();
    if (std::getenv("TESMOR_PRIVATE_DNS") == nullptr) {
      GTEST_SKIP() << "needs private network and mount namespaces (root) for a DNS server of "
                      "its own";
    }
  }
};

}  // namespace tesmor::testing

#endif  // TESMOR_TESTS_SUPPORT_CLIENT_TEST_H_
