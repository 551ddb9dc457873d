#include "pkg/util/base64.h"

#include <openssl/evp.h>

namespace tesmor {

std::string EncodeBase64(std::string_view bytes) {
  // EVP_EncodeBlock writes a terminating NUL after the 4 * ceil(n / 3) characters.
  std::string encoded(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(encoded.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()),
                                static_cast<int>(bytes.size()));
  encoded.resize(static_cast<size_t>(n));
  return encoded;
}

bool DecodeBase64(std::string_view text, std::string* out) {
  if (text.size() % 4 != 0) return false;
  // EVP_DecodeBlock rejects every character outside the alphabet but "=", which may only
  // pad the end; and it counts the padding as zero bytes.
  size_t pad = 0;
  if (size_t eq = text.find('='); eq != std::string_view::npos) {
    pad = text.size() - eq;
    if (pad > 2 || (pad == 2 && text.back() != '=')) return false;
  }
  out->resize(text.size() / 4 * 3);
  if (text.empty()) return true;
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out->data()),
                                reinterpret_cast<const unsigned char*>(text.data()),
                                static_cast<int>(text.size()));
  if (n < 0 || static_cast<size_t>(n) != out->size()) return false;
  out->resize(out->size() - pad);
  return true;
}

std::string BasicCredential(std::string_view username, std::string_view password) {
  return "Basic " + EncodeBase64(std::string(username) + ":" + std::string(password));
}

}  // namespace tesmor
