// Reading the environment: the one place that calls getenv. An unset variable and an empty
// one mean the same everywhere in the program. Safe on any thread as long as nothing changes
// the environment, which the program never does.
#ifndef TESMOR_ENV_H_
#define TESMOR_ENV_H_

#include <string>

namespace tesmor {

/// Whether the value of an on/off variable (TESMOR_TRACE) turns it on: unset or empty, "0",
/// "false", "no" and "off", in any letter case, are off; any other value is on. Never fails.
bool SwitchOn(const std::string& value);

/// The value of the environment variable `name`; empty when it is unset or empty.
std::string Env(const char* name);

/// The value of `first`, or of `second` when `first` is unset or empty (e.g. "HTTPS_PROXY",
/// "https_proxy"); empty when both are. When a value is found and `used` is given, `used`
/// is set to the name it was found under.
std::string Env(const char* first, const char* second, std::string* used = nullptr);

}  // namespace tesmor

#endif  // TESMOR_ENV_H_
