// The flag set that both subcommands take: -secret, -key, -ca and -param.
#ifndef TESMOR_CMD_CLIENT_COMMAND_FLAGS_H_
#define TESMOR_CMD_CLIENT_COMMAND_FLAGS_H_

#include "cmd/client/flags.h"

namespace tesmor {

/// A flag set named `name` ("commit" or "push") with the four string flags of a subcommand.
FlagSet NewCommandFlags(const char* name);

}  // namespace tesmor

#endif  // TESMOR_CMD_CLIENT_COMMAND_FLAGS_H_
