// The client's key pair from its certificate text and key text, NUL-separated in the input.
// Checks that a failure says why in the loader's words, and that an accepted pair holds one
// DER certificate per CERTIFICATE block, a leaf parsed from the first of them, and the leaf's key.
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include "fuzz/check.h"
#include "pkg/util/key_pair.h"
#include "pkg/util/pem.h"

using namespace tesmor;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto [cert, key] = fuzz::SplitOnce(fuzz::AsText(data, size), '\0');
  KeyPair pair;
  std::string err;
  const bool ok = LoadKeyPair(cert, key, &pair, &err);
  ERR_clear_error();
  if (!ok) {
    FUZZ_CHECK(err.starts_with("tls: ") || err.starts_with("x509: "));
    return 0;
  }
  size_t blocks = 0;
  for (const PemBlock& b : ScanPem(cert)) blocks += b.type == "CERTIFICATE";
  FUZZ_CHECK(!pair.chain_der.empty() && pair.chain_der.size() == blocks);
  FUZZ_CHECK(pair.leaf != nullptr && pair.key != nullptr);
  FUZZ_CHECK(EVP_PKEY_eq(X509_get0_pubkey(pair.leaf.get()), pair.key.get()) == 1);
  const auto* p = reinterpret_cast<const unsigned char*>(pair.chain_der[0].data());
  X509* first = d2i_X509(nullptr, &p, static_cast<long>(pair.chain_der[0].size()));
  FUZZ_CHECK(first != nullptr && X509_cmp(first, pair.leaf.get()) == 0);
  X509_free(first);
  ERR_clear_error();
  return 0;
}
