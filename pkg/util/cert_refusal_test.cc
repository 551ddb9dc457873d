/*
 * Builds self-signed certificates around a fixed clock and compares the exact phrase each one
 * gives. A table row holds the validity offsets and the two usage extensions, and MakeLeaf turns
 * it into a certificate. The same clock goes to LikelyRefusalReason, so the expected dates hold on
 * whatever day the tests run.
 */
#include "pkg/util/cert_refusal.h"

#include <gtest/gtest.h>
#include <openssl/x509v3.h>

#include "pkg/util/openssl_ptr.h"
#include "pkg/util/test_pki.h"

namespace tesmor {
namespace {

// 2026-12-15 12:00:00 UTC.
constexpr time_t kNow = 1797336000;
constexpr long kDay = 24 * 60 * 60;

// Negative offsets lie before kNow. A null usage leaves the extension out altogether, which counts
// as no restriction, unlike an extension that is present but lacks the needed usage.
struct Leaf {
  long not_before;  // seconds from kNow
  long not_after;   // seconds from kNow
  const char* eku;  // extendedKeyUsage value, or none
  const char* ku;   // keyUsage value, or none
};

// A client leaf with the validity and extensions of `leaf`, signed by its own key.
X509Ptr MakeLeaf(const Leaf& leaf) {
  X509Ptr cert(X509_new(), X509Free());
  X509* x = cert.get();
  X509_set_version(x, X509_VERSION_3);
  ASN1_INTEGER_set(X509_get_serialNumber(x), 7);
  // With zero days, the whole offset is given in seconds and added to kNow. A null time pointer
  // would mean the current time instead. The parameter is not const although the time is only
  // read, hence the cast.
  X509_time_adj_ex(X509_getm_notBefore(x), 0, leaf.not_before, const_cast<time_t*>(&kNow));
  X509_time_adj_ex(X509_getm_notAfter(x), 0, leaf.not_after, const_cast<time_t*>(&kNow));
  EVP_PKEY* key = test_pki::Key(test_pki::Kind::kEc);
  X509_set_pubkey(x, key);
  // This name belongs to the certificate, so the entry is added in place and nothing is freed
  // here; X509_set_issuer_name then takes its own copy.
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("client"), -1, -1, 0);
  X509_set_issuer_name(x, name);
  for (auto [nid, value] : {std::pair{NID_ext_key_usage, leaf.eku}, {NID_key_usage, leaf.ku}}) {
    if (value == nullptr) continue;
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, nullptr, nid, value);
    EXPECT_NE(ext, nullptr) << value;
    X509_add_ext(x, ext, -1);
    // X509_add_ext stores a duplicate, so the extension built here still has to be freed.
    X509_EXTENSION_free(ext);
  }
  // Signing comes last because the signature covers the fields and extensions set above. X509_sign
  // returns the signature's size, or 0 on failure.
  EXPECT_GT(X509_sign(x, key, EVP_sha256()), 0);
  return cert;
}

// The time of day appears only within a day of the clock: an end 3600 seconds back gives "11:00
// UTC", one two days back a bare date. Rows with two faults pin the order of the checks, expiry
// before extended key usage and that before key usage.
TEST(LikelyRefusalReasonTest, NamesTheFirstThingWrongWithTheCertificate) {
  struct Case {
    const char* name;
    Leaf leaf;
    std::string want;
  } cases[] = {
      {"good client leaf", {-kDay, 30 * kDay, "clientAuth", "critical,digitalSignature"}, ""},
      {"no extensions at all", {-kDay, 30 * kDay, nullptr, nullptr}, ""},
      {"server and client", {-kDay, 30 * kDay, "serverAuth,clientAuth", nullptr}, ""},
      {"any purpose", {-kDay, 30 * kDay, "anyExtendedKeyUsage", nullptr}, ""},
      {"key agreement only", {-kDay, 30 * kDay, nullptr, "keyAgreement"}, ""},
      {"expired long ago", {-400 * kDay, -349 * kDay, nullptr, nullptr},
       "the client certificate expired on 2025-12-31"},
      {"expired an hour ago", {-kDay, -3600, nullptr, nullptr},
       "the client certificate expired on 2026-12-15 11:00 UTC"},
      {"not valid for a week", {7 * kDay, 30 * kDay, nullptr, nullptr},
       "the client certificate is not valid until 2026-12-22"},
      {"not valid for two hours", {7200, 30 * kDay, nullptr, nullptr},
       "the client certificate is not valid until 2026-12-15 14:00 UTC"},
      {"server-only leaf", {-kDay, 30 * kDay, "serverAuth", nullptr},
       "the client certificate is not for client authentication (extended key usage)"},
      {"code signing leaf", {-kDay, 30 * kDay, "codeSigning,emailProtection", nullptr},
       "the client certificate is not for client authentication (extended key usage)"},
      {"encryption-only key", {-kDay, 30 * kDay, "clientAuth", "keyEncipherment"},
       "the client certificate is not for digital signatures (key usage)"},
      // Expiry is what the holder fixes first: it hides the other faults.
      {"expired and server-only", {-kDay * 3, -2 * kDay, "serverAuth", nullptr},
       "the client certificate expired on 2026-12-13"},
      {"wrong usage and wrong key usage", {-kDay, 30 * kDay, "serverAuth", "keyEncipherment"},
       "the client certificate is not for client authentication (extended key usage)"},
  };
  for (const Case& c : cases) {
    X509Ptr leaf = MakeLeaf(c.leaf);
    EXPECT_EQ(LikelyRefusalReason(leaf.get(), kNow), c.want) << c.name;
  }
}

TEST(LikelyRefusalReasonTest, NoCertificateGivesNoReason) {
  // The null test precedes every OpenSSL call, so a caller without a certificate gets the empty
  // reason.
  EXPECT_EQ(LikelyRefusalReason(nullptr, kNow), "");
}

}  // namespace
}  // namespace tesmor
