/*
 * Turns command-line arguments into values stored in a FlagSet. ParseFlags walks the arguments
 * once, looks up each name with FindFlag and writes the value into the matching entry, reporting
 * help and errors through its result. ParseFlagsOrExit wraps it and turns those outcomes into
 * output and an exit. Flags have to be defined before parsing, and values are read afterwards with
 * FlagValue.
 */
#include "cmd/client/flags.h"

#include <algorithm>

#include "ending.h"
#include "output.h"

namespace tesmor {
namespace {

// The pointer leads into the flags vector, so it holds only until another flag is added.
Flag* FindFlag(FlagSet* set, const std::string& name) {
  for (Flag& f : set->flags) {
    if (f.name == name) return &f;
  }
  return nullptr;
}

FlagParseResult Failure(std::string message) {
  FlagParseResult r;
  r.outcome = FlagParse::kError;
  r.error = std::move(message);
  return r;
}

}  // namespace

void DefineString(FlagSet* set, std::string name, std::string usage) {
  set->flags.push_back(Flag{std::move(name), std::move(usage), ""});
}

const std::string& FlagValue(const FlagSet& set, const std::string& name) {
  for (const Flag& f : set.flags) {
    if (f.name == name) return f.value;
  }
  // Asking for a flag the set never defined is a fault in the program itself.
  Abort("flag -" + name + " read from set " + set.name + " but never defined");
}

std::string UsageText(const FlagSet& set) {
  std::vector<const Flag*> sorted;
  // Sorting pointers leaves the set itself in definition order.
  for (const Flag& f : set.flags) sorted.push_back(&f);
  std::sort(sorted.begin(), sorted.end(),
            [](const Flag* a, const Flag* b) { return a->name < b->name; });
  std::string text = "Usage of " + set.name + ":\n";
  for (const Flag* f : sorted) {
    text += "  -" + f->name + " string\n    \t" + f->usage + "\n";
  }
  return text;
}

// Values are stored as parsing goes, so flags read before an error or a help request keep their
// new values in the set.
FlagParseResult ParseFlags(FlagSet* set, const std::vector<std::string>& args) {
  size_t i = 0;
  while (i < args.size()) {
    const std::string& arg = args[i];
    // A lone dash or an argument without a leading dash is not a flag.
    if (arg.size() < 2 || arg[0] != '-') break;
    size_t dashes = 1;
    if (arg[1] == '-') {
      if (arg.size() == 2) {  // "--" ends the flags and is consumed.
        ++i;
        break;
      }
      dashes = 2;
    }
    std::string name = arg.substr(dashes);
    // The name has at least one character here, because a lone dash and a bare "--" have already
    // left the loop.
    if (name[0] == '-' || name[0] == '=') return Failure("bad flag syntax: " + arg);
    ++i;

    bool has_value = false;
    std::string value;
    // The first '=' splits the argument, so "-ca=a=b" gives the name "ca" and the value "a=b". An
    // empty value after '=' still counts as given.
    if (size_t eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
      has_value = true;
    }
    Flag* flag = FindFlag(set, name);
    if (flag == nullptr) {
      // Help is recognised only after the lookup fails, so a set that defines "h" or "help" itself
      // would get an ordinary flag.
      if (name == "h" || name == "help") {
        FlagParseResult r;
        r.outcome = FlagParse::kHelp;
        return r;
      }
      return Failure("flag provided but not defined: -" + name);
    }
    if (!has_value) {
      // The value is the next argument, whatever it holds.
      if (i == args.size()) return Failure("flag needs an argument: -" + name);
      value = args[i++];
    }
    flag->value = std::move(value);
  }
  FlagParseResult r;
  r.rest.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return r;
}

std::vector<std::string> ParseFlagsOrExit(FlagSet* set, const std::vector<std::string>& args) {
  FlagParseResult r = ParseFlags(set, args);
  switch (r.outcome) {
    case FlagParse::kOk:
      break;
    case FlagParse::kHelp:
      WriteStderr(UsageText(*set));
      // Exit must not return, or control would fall into the error case below.
      Exit(kExitOk);
    case FlagParse::kError:
      WriteStderr(r.error + "\n");
      WriteStderr(UsageText(*set));
      Exit(kExitAbort);
  }
  return std::move(r.rest);
}

}  // namespace tesmor
