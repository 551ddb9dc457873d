/*
 * Drives the pool with self-signed certificates made by test_pki, added as PEM text or as DER. The
 * tests then look at the pool's own vectors, at lookups by subject and at the PEM written back.
 * Parse::kNow and Parse::kOnDemand must agree on what is accepted and found, and differ only in
 * whether the parsed form is kept.
 */
#include "pkg/util/cert_pool.h"

#include <gtest/gtest.h>

#include "pkg/util/certificate.h"
#include "pkg/util/pem.h"
#include "pkg/util/test_pki.h"

namespace tesmor {
namespace {

using test_pki::Kind;
using test_pki::Key;

// Tests call this more than once with the same number and count on equal text, so the certificate
// for a number must not vary between calls.
std::string CertPem(int n) {
  return EncodePem("CERTIFICATE", test_pki::SelfSignedDer(Key(Kind::kEc, n)));
}

TEST(AddCertificatesFromPem, WhatCounts) {
  const std::string a = CertPem(0), b = CertPem(1);
  // The BEGIN line has 27 characters and its newline makes 28, so substr drops just that line and
  // the body follows the blank line that ends the headers.
  const std::string with_header =
      "-----BEGIN CERTIFICATE-----\nNote: x\n\n" + CertPem(2).substr(28);
  struct Case {
    const char* name;
    std::string pem;
    size_t want_found;      // certificates found, repeats included
    size_t want_distinct;   // distinct certificates pooled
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
  for (Parse parse : {Parse::kNow, Parse::kOnDemand}) {
    for (const auto& c : cases) {
      CertPool pool;
      EXPECT_EQ(AddCertificatesFromPem(&pool, c.pem, parse), c.want_found) << c.name;
      EXPECT_EQ(pool.ders.size(), c.want_distinct) << c.name;
      for (const X509Ptr& cert : pool.certs) {
        // An on-demand add leaves a null slot beside the DER bytes, which keeps both vectors at
        // the same positions.
        EXPECT_EQ(cert != nullptr, parse == Parse::kNow) << c.name;
      }
    }
  }
}

TEST(CertsWithSubject, ParsesOnlyTheMatchingCertificates) {
  auto named = [](int n) {
    std::string subject = "c";
    subject += std::to_string(n);  // not "c" + ...: GCC 12 warns falsely (-Wrestrict) at -O3
    return test_pki::SelfSignedDer(Key(Kind::kEc, n), subject);
  };
  CertPool pool;
  for (int n = 0; n < 3; ++n) ASSERT_TRUE(AddCertificate(&pool, named(n), Parse::kOnDemand));
  X509Ptr wanted;
  // The same DER is already at position 1, so this parses that entry in place instead of adding a
  // fourth.
  ASSERT_TRUE(AddCertificate(&pool, named(1), Parse::kNow, &wanted));
  std::vector<X509Ptr> found = CertsWithSubject(pool, X509_get_subject_name(wanted.get()));
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(X509_cmp(found[0].get(), wanted.get()), 0);
  EXPECT_EQ(pool.certs[0], nullptr);  // the others stay unparsed
  EXPECT_EQ(pool.certs[2], nullptr);
}

// OpenSSL accepts a certificate whose subject name is tagged as a primitive SEQUENCE (0x10).
// A pool that indexes on demand must still find it by that subject, as a parsed pool does.
TEST(CertsWithSubject, FindsWhatOpenSslAcceptsInLaxEncoding) {
  std::string der = test_pki::SelfSignedDer(Key(Kind::kEc, 3), "lax");
  X509Ptr strict;
  std::string err;
  ASSERT_TRUE(ParseCertificate(der, &strict, &err)) << err;
  unsigned char* name_der = nullptr;
  const int name_len = i2d_X509_NAME(X509_get_subject_name(strict.get()), &name_der);
  ASSERT_GT(name_len, 0);
  const std::string name(reinterpret_cast<char*>(name_der), name_len);
  OPENSSL_free(name_der);
  // In a self-signed certificate the issuer and subject are the same bytes, so the encoded name
  // occurs twice.
  const size_t issuer_at = der.find(name);
  const size_t subject_at = der.find(name, issuer_at + 1);  // the issuer's comes first
  ASSERT_NE(subject_at, std::string::npos);
  // Clearing the constructed bit turns tag 0x30 into 0x10 and leaves every length as it was.
  // SubjectOf refuses that tag, so the on-demand add has to parse the whole certificate to get its
  // subject hash.
  der[subject_at] = 0x10;

  X509Ptr lax;
  ASSERT_TRUE(ParseCertificate(der, &lax, &err)) << "OpenSSL no longer takes it: " << err;
  for (Parse parse : {Parse::kNow, Parse::kOnDemand}) {
    CertPool pool;
    ASSERT_TRUE(AddCertificate(&pool, der, parse)) << static_cast<int>(parse);
    std::vector<X509Ptr> found = CertsWithSubject(pool, X509_get_subject_name(lax.get()));
    ASSERT_EQ(found.size(), 1u) << static_cast<int>(parse);
    EXPECT_EQ(X509_cmp(found[0].get(), lax.get()), 0);
  }
}

TEST(PoolPem, CertificatesInOrderAddedFirst) {
  CertPool pool;
  AddCertificatesFromPem(&pool, CertPem(1) + CertPem(0) + CertPem(1), Parse::kNow);
  // The second copy of certificate 1 is matched by its DER bytes, so it is neither repeated nor
  // moved behind certificate 0.
  EXPECT_EQ(PoolPem(pool), CertPem(1) + CertPem(0));
  EXPECT_EQ(PoolPem(CertPool()), "");
}

}  // namespace
}  // namespace tesmor
