/*
 * Turns getenv's null into an empty string, so the two-name lookup has only emptiness to test.
 */
#include "env.h"

#include <strings.h>

#include <cstdlib>

namespace tesmor {

std::string Env(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : "";
}

bool SwitchOn(const std::string& value) {
  for (const char* off : {"", "0", "false", "no", "off"}) {
    // The whole string must match, so "00" or "off " with a blank counts as on.
    if (strcasecmp(value.c_str(), off) == 0) return false;
  }
  return true;
}

std::string Env(const char* first, const char* second, std::string* used) {
  for (const char* name : {first, second}) {
    std::string value = Env(name);
    if (value.empty()) continue;
    // `used` keeps its old content when both names come up empty.
    if (used != nullptr) *used = name;
    return value;
  }
  return "";
}

}  // namespace tesmor
