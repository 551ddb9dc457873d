#include "pkg/util/test_pki.h"

#include <map>
#include <stdexcept>
#include <tuple>
#include <utility>

#include <openssl/pem.h>
#include <openssl/x509.h>

namespace tesmor::test_pki {
namespace {

EVP_PKEY* Generate(Kind kind) {
  switch (kind) {
    case Kind::kRsa:
      return EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(1024));
    case Kind::kEc:
      return EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
    case Kind::kEd25519:
      return EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
    case Kind::kEd448:
      return EVP_PKEY_Q_keygen(nullptr, nullptr, "ED448");
    case Kind::kX25519:
      return EVP_PKEY_Q_keygen(nullptr, nullptr, "X25519");
  }
  return nullptr;
}

// Takes `len` bytes that an i2d_ call put at `der`. The call must be made before this one,
// not in its argument list: the order in which arguments are evaluated is the compiler's
// choice (GCC evaluates them left to right on arm64), and `der` would be read still null.
std::string Take(unsigned char* der, int len) {
  if (len <= 0 || der == nullptr) throw std::runtime_error("encoding failed");
  std::string out(reinterpret_cast<char*>(der), static_cast<size_t>(len));
  OPENSSL_free(der);
  return out;
}

std::string BioText(BIO* bio) {
  char* data = nullptr;
  long len = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<size_t>(len));
  BIO_free(bio);
  return out;
}

std::string NewCertDer(EVP_PKEY* subject, EVP_PKEY* issuer, std::string_view cn) {
  X509* cert = X509_new();
  X509_set_version(cert, X509_VERSION_3);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), static_cast<long>(cn.size()) + 1);
  X509_gmtime_adj(X509_getm_notBefore(cert), 0);
  X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
  X509_set_pubkey(cert, subject);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(cn.data()),
                             static_cast<int>(cn.size()), -1, 0);
  X509_set_issuer_name(cert, name);
  // EdDSA keys sign without a separate digest.
  const bool plain = EVP_PKEY_is_a(issuer, "ED25519") || EVP_PKEY_is_a(issuer, "ED448");
  if (X509_sign(cert, issuer, plain ? nullptr : EVP_sha256()) <= 0) {
    X509_free(cert);
    throw std::runtime_error("signing failed");
  }
  unsigned char* der = nullptr;
  int len = i2d_X509(cert, &der);
  X509_free(cert);
  return Take(der, len);
}

}  // namespace

EVP_PKEY* Key(Kind kind, int n) {
  // Kept for the whole run: RSA generation is slow and the tests share the keys.
  static auto* keys = new std::map<std::pair<Kind, int>, EVP_PKEY*>;
  EVP_PKEY*& key = (*keys)[{kind, n}];
  if (key == nullptr) key = Generate(kind);
  if (key == nullptr) throw std::runtime_error("key generation failed");
  return key;
}

std::string CertDer(EVP_PKEY* subject, EVP_PKEY* issuer, std::string_view cn) {
  // Kept too, so that asking twice gives the same bytes (ECDSA signatures are randomized).
  static auto* made = new std::map<std::tuple<EVP_PKEY*, EVP_PKEY*, std::string>, std::string>;
  std::string& der = (*made)[{subject, issuer, std::string(cn)}];
  if (der.empty()) der = NewCertDer(subject, issuer, cn);
  return der;
}

std::string SelfSignedDer(EVP_PKEY* key, std::string_view cn) { return CertDer(key, key, cn); }

std::string TypeSpecificDer(EVP_PKEY* key) {
  unsigned char* der = nullptr;
  const int len = i2d_PrivateKey(key, &der);
  return Take(der, len);
}

std::string Pkcs8Der(EVP_PKEY* key) {
  PKCS8_PRIV_KEY_INFO* p8 = EVP_PKEY2PKCS8(key);
  unsigned char* der = nullptr;
  int len = i2d_PKCS8_PRIV_KEY_INFO(p8, &der);
  PKCS8_PRIV_KEY_INFO_free(p8);
  return Take(der, len);
}

std::string PublicDer(EVP_PKEY* key) {
  unsigned char* der = nullptr;
  const int len = i2d_PublicKey(key, &der);
  return Take(der, len);
}

std::string EncryptedPem(EVP_PKEY* key, bool traditional) {
  BIO* bio = BIO_new(BIO_s_mem());
  char pass[] = "secret";
  int ok = traditional
               ? PEM_write_bio_PrivateKey_traditional(bio, key, EVP_aes_128_cbc(),
                                                      reinterpret_cast<unsigned char*>(pass), 6,
                                                      nullptr, nullptr)
               : PEM_write_bio_PKCS8PrivateKey(bio, key, EVP_aes_128_cbc(), pass, 6, nullptr,
                                               nullptr);
  if (ok != 1) {
    BIO_free(bio);
    throw std::runtime_error("encrypting failed");
  }
  return BioText(bio);
}

}  // namespace tesmor::test_pki
