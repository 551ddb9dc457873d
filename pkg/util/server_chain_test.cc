/*
 * Checks VerifyServerChain against certificates built in memory, looking at its verdict, its
 * message and the finding it reports. The fixture makes a self-signed root from EC key 1 and puts
 * it in the trust anchors; leaves use key 2, and key 3 plays a signer outside those anchors. Make
 * turns a Shape into a signed certificate. The OpenSSL stacks handed to the verifier only borrow
 * certificates that X509Ptr objects own, so freeing a stack leaves them alive.
 */
#include "pkg/util/server_chain.h"

#include <gtest/gtest.h>
#include <openssl/x509v3.h>

#include <ctime>
#include <string>

#include "pkg/util/test_pki.h"

namespace tesmor {
namespace {

using test_pki::Key;
using test_pki::Kind;

constexpr long kDay = 24 * 60 * 60;

// Members are filled by position and may stop early: {"x", "DNS:svc.example"} keeps the defaults,
// so that leaf is valid from a day ago until 30 days ahead and is no CA.
struct Shape {
  std::string cn;
  std::string san;  // e.g. "DNS:svc.example", empty for none
  long from = -kDay, until = 30 * kDay;  // validity, seconds from now
  bool ca = false;
};

// A certificate for `key` made from `shape`, signed by `issuer_key` as `issuer` (itself when
// null).
X509Ptr Make(EVP_PKEY* key, const Shape& shape, EVP_PKEY* issuer_key, X509* issuer) {
  X509* cert = X509_new();
  // The version field counts from zero, so 2 means X.509 v3, which the extensions below need.
  X509_set_version(cert, 2);
  static long serial = 1;
  // The counter runs on across calls, so certificates of one issuer never share a serial number.
  ASN1_INTEGER_set(X509_get_serialNumber(cert), serial++);
  X509_gmtime_adj(X509_getm_notBefore(cert), shape.from);
  X509_gmtime_adj(X509_getm_notAfter(cert), shape.until);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(shape.cn.c_str()), -1, -1, 0);
  // Must follow the CN entry: the name is copied here, so a self-signed root would otherwise get
  // an empty issuer that differs from its subject.
  X509_set_issuer_name(cert, issuer != nullptr ? X509_get_subject_name(issuer) : name);
  X509V3_CTX ctx;
  X509V3_set_ctx(&ctx, issuer != nullptr ? issuer : cert, cert, nullptr, nullptr, 0);
  auto add = [&](int nid, const std::string& value) {
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
    // X509_add_ext stores a copy, so the extension made here still has to be freed.
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
  };
  add(NID_basic_constraints, shape.ca ? "critical,CA:TRUE" : "CA:FALSE");
  if (shape.ca) add(NID_key_usage, "critical,keyCertSign,cRLSign");
  if (!shape.san.empty()) add(NID_subject_alt_name, shape.san);
  // Signing comes last because the signature covers the fields and extensions set above; a later
  // change would invalidate it.
  X509_sign(cert, issuer_key, EVP_sha256());
  return X509Ptr(cert, X509Free());
}

class ServerChainTest : public ::testing::Test {
 protected:
  ServerChainTest() {
    ca_ = Make(Key(Kind::kEc, 1), {"test root", "", -kDay, 365 * kDay, true}, Key(Kind::kEc, 1),
               nullptr);
    anchors_.ca_certs.push_back(ca_);
  }

  // Verifies a chain of the leaf made from `shape`, issued by the trusted root.
  bool Verify(const Shape& shape, const std::string& name, std::string* err,
              bool trusted = true) {
    // An untrusted leaf still names the root as its issuer but is signed with key 3, so the issuer
    // is found by name and the failure is the signature, not a missing issuer.
    X509Ptr leaf = Make(Key(Kind::kEc, 2), shape, Key(Kind::kEc, trusted ? 1 : 3), ca_.get());
    STACK_OF(X509)* chain = sk_X509_new_null();
    sk_X509_push(chain, leaf.get());
    const bool ok = VerifyServerChain(chain, name, anchors_, err);
    sk_X509_free(chain);
    return ok;
  }

  X509Ptr ca_;
  TrustAnchors anchors_;
};

// The UTC day `offset` seconds from now, in the form the verifier's messages use; ten characters
// and the terminator fit the 16 bytes.
std::string Date(long offset) {
  std::time_t t = std::time(nullptr) + offset;
  char out[16];
  std::strftime(out, sizeof out, "%Y-%m-%d", std::gmtime(&t));
  return out;
}

TEST_F(ServerChainTest, Cases) {
  const long expired_at = -2 * kDay, starts_at = 2 * kDay;
  struct Case {
    const char* what;
    Shape shape;
    std::string name;
    bool trusted;
    std::string err;  // empty: accepted
  } cases[] = {
      {"name in a DNS SAN", {"x", "DNS:svc.example"}, "svc.example", true, ""},
      {"letter case ignored", {"x", "DNS:SVC.Example"}, "svc.example", true, ""},
      {"wildcard for one label", {"x", "DNS:*.svc.example"}, "a.svc.example", true, ""},
      {"wildcard for two labels", {"x", "DNS:*.svc.example"}, "a.b.svc.example", true,
       "tls: the server's certificate is not valid for a.b.svc.example"},
      {"another name", {"x", "DNS:other.example"}, "svc.example", true,
       "tls: the server's certificate is not valid for svc.example"},
      {"common name only", {"svc.example", ""}, "svc.example", true,
       "tls: the server's certificate names no DNS subject alternative name (a common name "
       "alone does not count), so it is not valid for svc.example"},
      {"expired", {"x", "DNS:svc.example", -30 * kDay, expired_at}, "svc.example", true,
       "tls: failed to verify the server's certificate: certificate has expired (valid until " +
           Date(expired_at) + ")"},
      {"not yet valid", {"x", "DNS:svc.example", starts_at, 30 * kDay}, "svc.example", true,
       "tls: failed to verify the server's certificate: certificate is not yet valid (valid "
       "from " + Date(starts_at) + ")"},
      {"signed by an unknown key", {"x", "DNS:svc.example"}, "svc.example", false,
       "tls: failed to verify the server's certificate: certificate signature failure"},
  };
  for (const auto& c : cases) {
    std::string err;
    const bool ok = Verify(c.shape, c.name, &err, c.trusted);
    // An empty expected message stands for acceptance, so one field gives both the verdict and the
    // text; the text is compared only for refusals.
    EXPECT_EQ(ok, c.err.empty()) << c.what << ": " << err;
    if (!c.err.empty()) {
      EXPECT_EQ(err, c.err) << c.what;
    }
  }
}

TEST_F(ServerChainTest, UntrustedRootAndEmptyChain) {
  X509Ptr other = Make(Key(Kind::kEc, 3), {"other root", "", -kDay, kDay, true}, Key(Kind::kEc, 3),
                       nullptr);
  X509Ptr leaf = Make(Key(Kind::kEc, 2), {"x", "DNS:svc.example"}, Key(Kind::kEc, 3), other.get());
  STACK_OF(X509)* chain = sk_X509_new_null();
  // Only the leaf is sent, so its issuer is neither in the chain nor among the anchors.
  sk_X509_push(chain, leaf.get());
  std::string err;
  EXPECT_FALSE(VerifyServerChain(chain, "svc.example", anchors_, &err));
  EXPECT_EQ(err.rfind("tls: failed to verify the server's certificate: ", 0), 0u) << err;
  EXPECT_NE(err.find("not signed by a trusted root or by the service's CA"), std::string::npos)
      << err;
  // Pop takes the pointer off without freeing the certificate, which `leaf` still owns, and leaves
  // an empty but non-null stack for the next call.
  sk_X509_pop(chain);
  EXPECT_FALSE(VerifyServerChain(chain, "svc.example", anchors_, &err));
  EXPECT_EQ(err, "tls: server sent no certificate");
  sk_X509_free(chain);
}

// Beside its message, a refusal says which check failed and at which certificate, so that
// the trace can point at it among those the server presented.
TEST_F(ServerChainTest, FindingNamesTheCheckAndTheCertificate) {
  using Check = ChainFinding::Check;
  X509Ptr other = Make(Key(Kind::kEc, 3), {"other root", "", -kDay, kDay, true}, Key(Kind::kEc, 3),
                       nullptr);
  // Signer and issuer are separate so that a row can take the name from one CA and the key from
  // another: key 3 with ca_ gives the trusted root's name under a signature that does not match.
  auto leaf = [&](const Shape& shape, EVP_PKEY* signer, X509* issuer) {
    return Make(Key(Kind::kEc, 2), shape, signer, issuer);
  };
  const Shape good{"x", "DNS:svc.example"};
  struct Case {
    const char* what;
    std::vector<X509Ptr> chain;
    Check check;
    std::string reason;
    int at;  // the chain's certificate the finding points at; -1 none
  } cases[] = {
      {"accepted", {leaf(good, Key(Kind::kEc, 1), ca_.get())}, Check::kNone, "", -1},
      {"another name", {leaf({"x", "DNS:other.example"}, Key(Kind::kEc, 1), ca_.get())},
       Check::kName, "", -1},
      {"expired", {leaf({"x", "DNS:svc.example", -30 * kDay, -2 * kDay}, Key(Kind::kEc, 1),
                        ca_.get())},
       Check::kPath, "certificate has expired", 0},
      {"another CA with the trusted one's name", {leaf(good, Key(Kind::kEc, 3), ca_.get())},
       Check::kPath, "certificate signature failure", 0},
      {"another root, sent along", {leaf(good, Key(Kind::kEc, 3), other.get()), other},
       Check::kPath, "self-signed certificate in certificate chain", 1},
      {"no certificate", {}, Check::kNoCertificate, "", -1},
  };
  for (const Case& c : cases) {
    STACK_OF(X509)* chain = sk_X509_new_null();
    for (const X509Ptr& cert : c.chain) sk_X509_push(chain, cert.get());
    std::string err;
    ChainFinding finding;
    EXPECT_EQ(VerifyServerChain(chain, "svc.example", anchors_, &err, &finding),
              c.check == Check::kNone)
        << c.what;
    sk_X509_free(chain);
    EXPECT_EQ(finding.check, c.check) << c.what;
    EXPECT_EQ(finding.reason, c.reason) << c.what;
    if (c.at >= 0) {
      ASSERT_NE(finding.at, nullptr) << c.what;
      // X509_cmp compares contents, not pointers, and gives 0 for equal certificates. In the row
      // that sends the other root along, `at` is 1, so the finding must be that root and not the
      // leaf at 0.
      EXPECT_EQ(X509_cmp(finding.at.get(), c.chain[c.at].get()), 0) << c.what;
    }
  }
}

}  // namespace
}  // namespace tesmor
