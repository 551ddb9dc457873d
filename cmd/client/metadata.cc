#include "cmd/client/metadata.h"

#include <cstdio>
#include <cstdlib>

#include <openssl/evp.h>

#include "ending.h"

namespace tesmor {

Metadata ApiKeyMetadata() {
  const char* key = std::getenv("TESMOR_API_KEY");
  if (key == nullptr || *key == '\0') FatalLog("$TESMOR_API_KEY is not defined");
  const std::string problem = HeaderValueProblem(key);
  if (!problem.empty()) FatalLog("$TESMOR_API_KEY cannot be sent as a header value: " + problem);
  return Metadata{{"api-key", key}};
}

std::string HeaderValueProblem(std::string_view value) {
  for (size_t i = 0; i < value.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(value[i]);
    const std::string at = " at byte " + std::to_string(i + 1);
    if (c == '\r') {
      return "it holds a carriage return" + at + " (was it read from a file with CRLF line ends?)";
    }
    if (c == '\n') return "it holds a line feed" + at;
    char hex[8];
    std::snprintf(hex, sizeof hex, "0x%02x", c);
    if (c < 0x20 || c == 0x7f) {
      if (c == '\t') continue;
      return std::string("it holds the control character ") + hex + at;
    }
    if (c >= 0x80) return std::string("it holds the byte ") + hex + at + ", which is not ASCII";
  }
  if (!value.empty()) {
    const char first = value.front(), last = value.back();
    if (first == ' ' || first == '\t') return "it begins with white space";
    if (last == ' ' || last == '\t') return "it ends with white space";
  }
  return "";
}

std::string BasicCredential(std::string_view username, std::string_view password) {
  std::string plain = std::string(username) + ":" + std::string(password);
  std::string encoded(4 * ((plain.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(encoded.data()),
                          reinterpret_cast<const unsigned char*>(plain.data()),
                          static_cast<int>(plain.size()));
  encoded.resize(static_cast<size_t>(n));
  return "Basic " + encoded;
}

}  // namespace tesmor
