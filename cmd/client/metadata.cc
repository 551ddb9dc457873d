/*
 * Builds the API key entry of the call metadata from the environment, ending the process with a
 * fatal log when the key is absent or cannot travel as a header value. The check goes through the
 * bytes in order and describes the first problem it meets, counting positions from 1, then looks
 * at the two ends.
 */
#include "cmd/client/metadata.h"

#include <cstdio>

#include "ending.h"
#include "env.h"

namespace tesmor {

Metadata ApiKeyMetadata() {
  const std::string key = Env("TESMOR_API_KEY");
  if (key.empty()) FatalLog("$TESMOR_API_KEY is not defined");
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
      // A tab is let through inside the value; the check after the loop rejects one at either end.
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

}  // namespace tesmor
