#include "pkg/util/key_pair.h"

#include <vector>

#include <openssl/err.h>
#include <openssl/x509.h>

#include "pkg/util/certificate.h"
#include "pkg/util/pem.h"
#include "pkg/util/private_key.h"

namespace tesmor {
namespace {

// The skipped block types as "[A B C]".
std::string TypeList(const std::vector<std::string>& types) {
  std::string out = "[";
  for (size_t i = 0; i < types.size(); ++i) {
    if (i > 0) out += ' ';
    out += types[i];
  }
  return out + "]";
}

bool IsPrivateKeyType(std::string_view type) {
  return type == "PRIVATE KEY" || type.ends_with(" PRIVATE KEY");
}

bool Fail(std::string message, std::string* err) {
  *err = std::move(message);
  return false;
}

}  // namespace

bool LoadKeyPair(std::string_view cert_pem, std::string_view key_pem, KeyPair* out,
                 std::string* err) {
  std::vector<std::string> chain;
  std::vector<std::string> skipped;
  for (PemBlock& block : ScanPem(cert_pem)) {
    if (block.type == "CERTIFICATE") {
      chain.push_back(std::move(block.bytes));
    } else {
      skipped.push_back(std::move(block.type));
    }
  }
  if (chain.empty()) {
    if (skipped.empty()) {
      return Fail("tls: failed to find any PEM data in certificate input", err);
    }
    if (skipped.size() == 1 && skipped[0].ends_with("PRIVATE KEY")) {
      return Fail("tls: failed to find certificate PEM data in certificate input, but did find "
                  "a private key; PEM inputs may have been switched",
                  err);
    }
    return Fail("tls: failed to find \"CERTIFICATE\" PEM block in certificate input after "
                "skipping PEM blocks of the following types: " + TypeList(skipped),
                err);
  }

  skipped.clear();
  const PemBlock* key_block = nullptr;
  std::vector<PemBlock> key_blocks = ScanPem(key_pem);
  for (const PemBlock& block : key_blocks) {
    if (IsPrivateKeyType(block.type)) {
      key_block = &block;
      break;
    }
    skipped.push_back(block.type);
  }
  if (key_block == nullptr) {
    if (skipped.empty()) return Fail("tls: failed to find any PEM data in key input", err);
    if (skipped.size() == 1 && skipped[0] == "CERTIFICATE") {
      return Fail("tls: found a certificate rather than a key in the PEM for the private key",
                  err);
    }
    return Fail("tls: failed to find PEM block with type ending in \"PRIVATE KEY\" in key "
                "input after skipping PEM blocks of the following types: " + TypeList(skipped),
                err);
  }

  X509Ptr leaf;
  if (!ParseCertificate(chain[0], &leaf, err)) return false;

  EvpPkeyPtr key;
  if (!ParsePrivateKey(key_block->bytes, &key, err)) return false;

  EVP_PKEY* public_key = X509_get0_pubkey(leaf.get());
  ERR_clear_error();
  KeyAlgorithm algorithm = AlgorithmOf(public_key);
  if (algorithm == KeyAlgorithm::kOther) return Fail("tls: unknown public key algorithm", err);
  if (AlgorithmOf(key.get()) != algorithm) {
    return Fail("tls: private key type does not match public key type", err);
  }
  // Compares the public halves: the RSA modulus and exponent, the EC curve and point, the
  // Ed25519 public key.
  if (EVP_PKEY_eq(public_key, key.get()) != 1) {
    ERR_clear_error();
    return Fail("tls: private key does not match public key", err);
  }

  out->chain_der = std::move(chain);
  out->leaf = std::move(leaf);
  out->key = std::shared_ptr<EVP_PKEY>(key.release(), EvpPkeyFree());
  return true;
}

}  // namespace tesmor
