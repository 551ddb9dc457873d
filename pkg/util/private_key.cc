#include "pkg/util/private_key.h"

#include <openssl/decoder.h>
#include <openssl/err.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include "pkg/util/pem.h"

namespace tesmor {
namespace {

struct DecoderCtxFree {
  void operator()(OSSL_DECODER_CTX* ctx) const { OSSL_DECODER_CTX_free(ctx); }
};
struct Pkcs8Free {
  void operator()(PKCS8_PRIV_KEY_INFO* p8) const { PKCS8_PRIV_KEY_INFO_free(p8); }
};

const unsigned char* Bytes(std::string_view s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

// Decodes `der` whole as the key type's own private key structure (SEC 1 for "EC"); only a
// private key is taken, never a public one.
EvpPkeyPtr DecodeTypeSpecific(std::string_view der, const char* key_type) {
  EVP_PKEY* key = nullptr;
  std::unique_ptr<OSSL_DECODER_CTX, DecoderCtxFree> ctx(OSSL_DECODER_CTX_new_for_pkey(
      &key, "DER", "type-specific", key_type, OSSL_KEYMGMT_SELECT_PRIVATE_KEY, nullptr,
      nullptr));
  if (ctx == nullptr) return nullptr;
  const unsigned char* p = Bytes(der);
  size_t left = der.size();
  int ok = OSSL_DECODER_from_data(ctx.get(), &p, &left);
  EvpPkeyPtr out(key);
  if (ok != 1 || left != 0) return nullptr;
  return out;
}

// Decodes `der` whole as a PKCS #1 RSAPrivateKey, with OpenSSL's RSA structure reader
// (deprecated since 3.0) in place of a decoder context for "RSA": building that context looks
// up every decoder of every provider, 1.1 million instructions of an empty push's 40 million
// (callgrind), and the PKCS #1 key is the common case.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
EvpPkeyPtr DecodePkcs1Rsa(std::string_view der) {
  const unsigned char* p = Bytes(der);
  RSA* rsa = d2i_RSAPrivateKey(nullptr, &p, static_cast<long>(der.size()));
  if (rsa == nullptr) return nullptr;
  EvpPkeyPtr out(EVP_PKEY_new());
  if (p != Bytes(der) + der.size() || out == nullptr || EVP_PKEY_assign_RSA(out.get(), rsa) != 1) {
    RSA_free(rsa);
    return nullptr;
  }
  return out;
}
#pragma GCC diagnostic pop

// Decodes `der` whole as an unencrypted PKCS #8 PrivateKeyInfo of any algorithm OpenSSL knows.
EvpPkeyPtr DecodePkcs8(std::string_view der) {
  const unsigned char* p = Bytes(der);
  std::unique_ptr<PKCS8_PRIV_KEY_INFO, Pkcs8Free> p8(
      d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, static_cast<long>(der.size())));
  if (p8 == nullptr || p != Bytes(der) + der.size()) return nullptr;
  return EvpPkeyPtr(EVP_PKCS82PKEY(p8.get()));
}

}  // namespace

KeyAlgorithm AlgorithmOf(const EVP_PKEY* key) {
  if (key == nullptr) return KeyAlgorithm::kOther;
  if (EVP_PKEY_is_a(key, "RSA")) return KeyAlgorithm::kRsa;
  if (EVP_PKEY_is_a(key, "EC")) return KeyAlgorithm::kEcdsa;
  if (EVP_PKEY_is_a(key, "ED25519")) return KeyAlgorithm::kEd25519;
  return KeyAlgorithm::kOther;
}

bool ParsePrivateKey(std::string_view der, EvpPkeyPtr* out, std::string* err) {
  EvpPkeyPtr key = DecodePkcs1Rsa(der);
  if (key == nullptr) {
    key = DecodePkcs8(der);
    if (key != nullptr && AlgorithmOf(key.get()) == KeyAlgorithm::kOther) {
      ERR_clear_error();
      *err = "tls: found unknown private key type in PKCS#8 wrapping";
      return false;
    }
  }
  if (key == nullptr) key = DecodeTypeSpecific(der, "EC");
  // The failed attempts leave their errors behind; they are not the caller's concern.
  ERR_clear_error();
  if (key == nullptr) {
    *err = "tls: failed to parse private key";
    return false;
  }
  *out = std::move(key);
  return true;
}


}  // namespace tesmor
