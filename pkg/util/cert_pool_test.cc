#include "pkg/util/cert_pool.h"

#include <gtest/gtest.h>

#include "pkg/util/pem.h"
#include "pkg/util/test_pki.h"

namespace tesmor {
namespace {

using test_pki::Kind;
using test_pki::Key;

std::string CertPem(int n) {
  return EncodePem("CERTIFICATE", test_pki::SelfSignedDer(Key(Kind::kEc, n)));
}

TEST(AddCertificatesFromPem, WhatCounts) {
  const std::string a = CertPem(0), b = CertPem(1);
  const std::string with_header =
      "-----BEGIN CERTIFICATE-----\nNote: x\n\n" + CertPem(2).substr(28);
  struct Case {
    const char* name;
    std::string pem;
    size_t want_found;      // certificates found, repeats included
    size_t want_distinct;   // distinct certificates reported and pooled
  } cases[] = {
      {"empty", "", 0, 0},
      {"one", a, 1, 1},
      {"two", a + b, 2, 2},
      {"the same twice", a + a, 2, 1},
      {"text around", "x\n" + a + "y\n", 1, 1},
      {"a key block", EncodePem("PRIVATE KEY", test_pki::Pkcs8Der(Key(Kind::kEc))), 0, 0},
      {"a certificate block with a header line", with_header, 0, 0},
      {"bytes that are no certificate", EncodePem("CERTIFICATE", "junk"), 0, 0},
      {"a good one among the skipped", with_header + EncodePem("CERTIFICATE", "junk") + b, 1, 1},
  };
  for (const auto& c : cases) {
    CertPool pool;
    std::vector<X509Ptr> found;
    EXPECT_EQ(AddCertificatesFromPem(&pool, c.pem, &found), c.want_found) << c.name;
    EXPECT_EQ(found.size(), c.want_distinct) << c.name;
    EXPECT_EQ(pool.certs.size(), c.want_distinct) << c.name;
    EXPECT_EQ(pool.ders.size(), c.want_distinct) << c.name;
  }
}

TEST(AddCertificatesFromPem, CertificateAlreadyPooledCountsAsFound) {
  CertPool system;
  ASSERT_EQ(AddCertificatesFromPem(&system, CertPem(0) + CertPem(1)), 2u);
  CertPool copy = system;
  std::vector<X509Ptr> found;
  EXPECT_EQ(AddCertificatesFromPem(&copy, CertPem(1), &found), 1u);
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0], system.certs[1]);  // the pooled certificate itself, not a new parse
  EXPECT_EQ(copy.certs.size(), 2u);
  // Adding to the copy leaves the original alone.
  EXPECT_EQ(AddCertificatesFromPem(&copy, CertPem(2)), 1u);
  EXPECT_EQ(copy.certs.size(), 3u);
  EXPECT_EQ(system.certs.size(), 2u);
}

TEST(PoolPem, CertificatesInOrderAddedFirst) {
  CertPool pool;
  AddCertificatesFromPem(&pool, CertPem(1) + CertPem(0) + CertPem(1));
  EXPECT_EQ(PoolPem(pool), CertPem(1) + CertPem(0));
  EXPECT_EQ(PoolPem(CertPool()), "");
}

}  // namespace
}  // namespace tesmor
