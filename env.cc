/*
 * Wraps getenv; the two-name lookup runs the one-name lookup on its names in order.
 */
#include "env.h"

#include <cstdlib>

namespace tesmor {

std::string Env(const char* name) {
  const char* value = std::getenv(name);
  // Constructing a std::string from a null pointer is undefined behaviour, hence the test.
  return value != nullptr ? value : "";
}

std::string Env(const char* first, const char* second, std::string* used) {
  for (const char* name : {first, second}) {
    std::string value = Env(name);
    if (value.empty()) continue;
    if (used != nullptr) *used = name;
    return value;
  }
  return "";
}

}  // namespace tesmor
