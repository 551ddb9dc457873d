// A named set of string flags with the command line's parsing rules: one or two dashes,
// "-name=value" or "-name value", parsing stops at the first non-flag argument (or a lone
// dash), "--" is consumed and ends the flags, the last value of a repeated flag wins, and
// names match exactly. Errors and usage listings go to standard error.
#ifndef TESMOR_CMD_CLIENT_FLAGS_H_
#define TESMOR_CMD_CLIENT_FLAGS_H_

#include <string>
#include <vector>

namespace tesmor {

struct Flag {
  std::string name;
  std::string usage;
  std::string value;  // starts empty: every flag's default is the empty string
};

struct FlagSet {
  std::string name;  // "commit" or "push"; heads the usage listing
  std::vector<Flag> flags;
};

/// Adds a string flag with an empty default.
void DefineString(FlagSet* set, std::string name, std::string usage);

/// The value of the flag `name`, which must be defined.
const std::string& FlagValue(const FlagSet& set, const std::string& name);

/// The usage listing: "Usage of NAME:" and, per flag in byte order of name,
/// "  -NAME string" and "    \tUSAGE".
std::string UsageText(const FlagSet& set);

enum class FlagParse { kOk, kHelp, kError };

struct FlagParseResult {
  FlagParse outcome = FlagParse::kOk;
  std::string error;               // the message line for kError, without a line feed
  std::vector<std::string> rest;   // arguments left over after the flags
};

/// Parses `args` into `set` without ending the process.
FlagParseResult ParseFlags(FlagSet* set, const std::vector<std::string>& args);

/// Parses `args` into `set`; on an error writes the message and the usage listing to
/// standard error and exits with status 2; on a help request writes the listing and exits 0.
std::vector<std::string> ParseFlagsOrExit(FlagSet* set, const std::vector<std::string>& args);

}  // namespace tesmor

#endif  // TESMOR_CMD_CLIENT_FLAGS_H_
