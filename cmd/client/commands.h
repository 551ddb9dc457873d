// The two subcommands. Each owns one connection to the service for its whole run and
// returns only when the service ended the stream normally; every failure ends the process.
#ifndef TESMOR_CMD_CLIENT_COMMANDS_H_
#define TESMOR_CMD_CLIENT_COMMANDS_H_

#include <string>

namespace tesmor {

/// Commits a container to an image and renders the service's stream by response code.
void runCommit(const std::string& secret, const std::string& key, const std::string& ca,
               const std::string& rawParam);

/// Pushes an image with registry credentials, up to three attempts, copying the stream out.
void runPush(const std::string& secret, const std::string& key, const std::string& ca,
             const std::string& rawParam);

}  // namespace tesmor

#endif  // TESMOR_CMD_CLIENT_COMMANDS_H_
