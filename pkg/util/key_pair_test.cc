#include "pkg/util/key_pair.h"

#include <gtest/gtest.h>
#include <openssl/err.h>

#include "pkg/util/pem.h"
#include "pkg/util/test_pki.h"

namespace tesmor {
namespace {

using test_pki::Kind;
using test_pki::Key;

std::string Pem(std::string_view type, std::string_view der) { return EncodePem(type, der); }
std::string Cert(Kind kind, int n = 0) {
  return Pem("CERTIFICATE", test_pki::SelfSignedDer(Key(kind, n)));
}
std::string Pkcs1(int n = 0) {
  return Pem("RSA PRIVATE KEY", test_pki::TypeSpecificDer(Key(Kind::kRsa, n)));
}
std::string Sec1(int n = 0) {
  return Pem("EC PRIVATE KEY", test_pki::TypeSpecificDer(Key(Kind::kEc, n)));
}
std::string Pkcs8(Kind kind, int n = 0, std::string_view type = "PRIVATE KEY") {
  return Pem(type, test_pki::Pkcs8Der(Key(kind, n)));
}

constexpr const char* kSkipCert =
    "tls: failed to find \"CERTIFICATE\" PEM block in certificate input after skipping PEM "
    "blocks of the following types: ";
constexpr const char* kSkipKey =
    "tls: failed to find PEM block with type ending in \"PRIVATE KEY\" in key input after "
    "skipping PEM blocks of the following types: ";
constexpr const char* kSwitched =
    "tls: failed to find certificate PEM data in certificate input, but did find a private "
    "key; PEM inputs may have been switched";
constexpr const char* kNoMatch = "tls: private key does not match public key";
constexpr const char* kTypeMismatch = "tls: private key type does not match public key type";
constexpr const char* kBadKey = "tls: failed to parse private key";

TEST(LoadKeyPair, Checks) {
  const std::string rsa_cert = Cert(Kind::kRsa);
  const std::string garbage_cert = Pem("CERTIFICATE", "\x30\x03\x02\x01\x01");
  struct Case {
    const char* name;
    std::string cert;
    std::string key;
    std::string want_err;  // empty: the pair is accepted
  } cases[] = {
      // The certificate text.
      {"empty certificate text", "", Pkcs1(), "tls: failed to find any PEM data in certificate input"},
      {"certificate text without PEM", "hello\n", Pkcs1(),
       "tls: failed to find any PEM data in certificate input"},
      {"inputs switched", Pkcs1(), rsa_cert, kSwitched},
      {"a PKCS #8 key as certificate", Pkcs8(Kind::kRsa), rsa_cert, kSwitched},
      {"one block of another type", Pem("PUBLIC KEY", "x"), Pkcs1(), std::string(kSkipCert) + "[PUBLIC KEY]"},
      {"two keys as certificate", Pkcs1() + Sec1(), rsa_cert,
       std::string(kSkipCert) + "[RSA PRIVATE KEY EC PRIVATE KEY]"},
      // The key text.
      {"empty key text", rsa_cert, "", "tls: failed to find any PEM data in key input"},
      {"a certificate as key", rsa_cert, rsa_cert,
       "tls: found a certificate rather than a key in the PEM for the private key"},
      {"two certificates as key", rsa_cert, rsa_cert + Cert(Kind::kEc),
       std::string(kSkipKey) + "[CERTIFICATE CERTIFICATE]"},
      {"one block of another type as key", rsa_cert, Pem("PUBLIC KEY", "x"),
       std::string(kSkipKey) + "[PUBLIC KEY]"},
      {"type word without the space", rsa_cert, Pkcs8(Kind::kRsa, 0, "XPRIVATE KEY"),
       std::string(kSkipKey) + "[XPRIVATE KEY]"},
      // The leaf.
      {"leaf that is not a certificate", garbage_cert, Pkcs1(),
       "x509: malformed certificate: wrong tag"},
      {"leaf with bytes after it",
       Pem("CERTIFICATE", test_pki::SelfSignedDer(Key(Kind::kRsa)) + "x"), Pkcs1(),
       "x509: malformed certificate: trailing data"},
      // The key.
      {"key bytes that are no key", rsa_cert, Pem("RSA PRIVATE KEY", "\x30\x00"), kBadKey},
      {"encrypted, RSA-specific form", rsa_cert, test_pki::EncryptedPem(Key(Kind::kRsa), true), kBadKey},
      {"encrypted PKCS #8", rsa_cert, test_pki::EncryptedPem(Key(Kind::kRsa), false), kBadKey},
      {"a public key in a private key block", rsa_cert,
       Pem("RSA PRIVATE KEY", test_pki::PublicDer(Key(Kind::kRsa))), kBadKey},
      {"PKCS #8 Ed448", rsa_cert, Pkcs8(Kind::kEd448),
       "tls: found unknown private key type in PKCS#8 wrapping"},
      {"PKCS #8 X25519", rsa_cert, Pkcs8(Kind::kX25519),
       "tls: found unknown private key type in PKCS#8 wrapping"},
      // The match.
      {"leaf key of an unknown algorithm", Cert(Kind::kEd448), Pkcs1(),
       "tls: unknown public key algorithm"},
      {"RSA leaf, EC key", rsa_cert, Sec1(), kTypeMismatch},
      {"EC leaf, Ed25519 key", Cert(Kind::kEc), Pkcs8(Kind::kEd25519), kTypeMismatch},
      {"another RSA key", rsa_cert, Pkcs1(1), kNoMatch},
      {"another EC key", Cert(Kind::kEc), Sec1(1), kNoMatch},
      {"another Ed25519 key", Cert(Kind::kEd25519), Pkcs8(Kind::kEd25519, 1), kNoMatch},
      // Checks run in order: the first failure is reported.
      {"no certificate and no key", "", "", "tls: failed to find any PEM data in certificate input"},
      {"no key block before a bad leaf", garbage_cert, "", "tls: failed to find any PEM data in key input"},
      {"bad leaf before a bad key", garbage_cert, Pem("RSA PRIVATE KEY", "x"),
       "x509: malformed certificate: wrong tag"},
      {"bad key before a mismatch", rsa_cert, test_pki::EncryptedPem(Key(Kind::kRsa, 1), true), kBadKey},
      // Accepted pairs.
      {"RSA, PKCS #1", rsa_cert, Pkcs1(), ""},
      {"RSA, PKCS #8", rsa_cert, Pkcs8(Kind::kRsa), ""},
      {"EC, SEC 1", Cert(Kind::kEc), Sec1(), ""},
      {"EC, PKCS #8", Cert(Kind::kEc), Pkcs8(Kind::kEc), ""},
      {"Ed25519", Cert(Kind::kEd25519), Pkcs8(Kind::kEd25519), ""},
      {"PKCS #8 under another type word", rsa_cert, Pkcs8(Kind::kRsa, 0, "RSA PRIVATE KEY"), ""},
      {"PKCS #1 under the EC type word", rsa_cert,
       Pem("EC PRIVATE KEY", test_pki::TypeSpecificDer(Key(Kind::kRsa))), ""},
      {"key text holding the certificate too", rsa_cert, rsa_cert + Pkcs1(), ""},
      {"blocks before the key are passed over", rsa_cert, Pem("EC PARAMETERS", "x") + Pkcs1(), ""},
      {"text around the blocks", "issued to me\n" + rsa_cert + "bye\n", "key:\n" + Pkcs1(), ""},
      {"certificate text holding the key too", rsa_cert + Pkcs1(), Pkcs1(), ""},
  };
  for (const auto& c : cases) {
    KeyPair pair;
    std::string err;
    bool ok = LoadKeyPair(c.cert, c.key, &pair, &err);
    if (c.want_err.empty()) {
      EXPECT_TRUE(ok) << c.name << ": " << err;
    } else {
      EXPECT_FALSE(ok) << c.name;
      EXPECT_EQ(err, c.want_err) << c.name;
    }
    EXPECT_EQ(ERR_peek_error(), 0u) << c.name << ": OpenSSL error left on the queue";
  }
}

TEST(LoadKeyPair, KeepsTheChainAsItCameAndTheParsedLeafAndKey) {
  const std::string leaf_der = test_pki::SelfSignedDer(Key(Kind::kRsa));
  const std::string inter_der = test_pki::SelfSignedDer(Key(Kind::kEc), "intermediate");
  // A header line in the leaf block and text around the blocks are dropped; the rest of the
  // chain is carried as it stands, even bytes that are no certificate.
  const std::string leaf_block = "-----BEGIN CERTIFICATE-----\nNote: dropped\n\n" +
                                 EncodePem("CERTIFICATE", leaf_der).substr(28);
  const std::string cert_text = "leaf\n" + leaf_block + "chain\n" +
                                EncodePem("CERTIFICATE", inter_der) +
                                EncodePem("CERTIFICATE", "not DER");
  KeyPair pair;
  std::string err;
  ASSERT_TRUE(LoadKeyPair(cert_text, Pkcs1(), &pair, &err)) << err;
  EXPECT_EQ(pair.chain_der, (std::vector<std::string>{leaf_der, inter_der, "not DER"}));
  ASSERT_NE(pair.leaf, nullptr);
  ASSERT_NE(pair.key, nullptr);
  EXPECT_EQ(X509_check_private_key(pair.leaf.get(), pair.key.get()), 1);
}

}  // namespace
}  // namespace tesmor
