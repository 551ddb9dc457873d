/*
 * Builds the set by adding four string flags in a fixed order, each starting with an empty value.
 */
#include "cmd/client/command_flags.h"

namespace tesmor {

FlagSet NewCommandFlags(const char* name) {
  FlagSet set{name, {}};
  DefineString(&set, "secret", "client secret path");
  DefineString(&set, "key", "client key path");
  DefineString(&set, "ca", "ca root path");
  DefineString(&set, "param", "params JSON or from $PARAMS");
  return set;
}

}  // namespace tesmor
