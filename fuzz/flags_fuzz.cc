// The subcommands' flag parser: the input is the argument list, NUL-separated as the kernel
// hands it over. Checks that a parse is repeatable, that accepted values come from the
// arguments, that the operands left over are exactly the tail of the list, and that the
// other spellings of the same flags ("-name=value", "--name value") parse alike.
#include <algorithm>

#include "cmd/client/command_flags.h"
#include "cmd/client/flags.h"
#include "fuzz/check.h"

namespace tesmor {
namespace {

struct Parsed {
  FlagParseResult result;
  std::vector<std::string> values;
};

Parsed Parse(const std::vector<std::string>& args) {
  FlagSet set = NewCommandFlags("commit");
  Parsed p{ParseFlags(&set, args), {}};
  for (const Flag& f : set.flags) p.values.push_back(f.value);
  return p;
}

bool Same(const Parsed& a, const Parsed& b) {
  return a.result.outcome == b.result.outcome && a.result.error == b.result.error &&
         a.result.rest == b.result.rest && a.values == b.values;
}

// Whether `value` could have been taken from `args`: a whole argument, or what follows the
// first '=' of a flag argument.
bool ComesFrom(const std::string& value, const std::vector<std::string>& args) {
  for (const std::string& arg : args) {
    if (arg == value) return true;
    if (arg.starts_with('-')) {
      size_t eq = arg.find('=');
      if (eq != std::string::npos && arg.compare(eq + 1, std::string::npos, value) == 0) {
        return true;
      }
    }
  }
  return false;
}

}  // namespace
}  // namespace tesmor

using namespace tesmor;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::vector<std::string> args = fuzz::Split(fuzz::AsText(data, size), '\0');
  const Parsed p = Parse(args);
  FUZZ_CHECK(Same(p, Parse(args)));
  const FlagSet names = NewCommandFlags("commit");

  switch (p.result.outcome) {
    case FlagParse::kError:
      FUZZ_CHECK(!p.result.error.empty());
      FUZZ_CHECK(p.result.rest.empty());
      return 0;
    case FlagParse::kHelp: {
      bool asked = false;
      for (const std::string& arg : args) {
        if (!arg.starts_with('-')) continue;
        std::string name = arg.substr(arg.starts_with("--") ? 2 : 1);
        name = name.substr(0, name.find('='));
        asked = asked || name == "h" || name == "help";
      }
      FUZZ_CHECK(asked);
      return 0;
    }
    case FlagParse::kOk:
      break;
  }

  // The operands are the list's tail; the first one is no flag unless "--" came before it.
  const std::vector<std::string>& rest = p.result.rest;
  FUZZ_CHECK(rest.size() <= args.size());
  const size_t k = args.size() - rest.size();
  FUZZ_CHECK(std::equal(rest.begin(), rest.end(), args.begin() + static_cast<ptrdiff_t>(k)));
  if (!rest.empty()) {
    FUZZ_CHECK(rest[0].size() < 2 || rest[0][0] != '-' || (k > 0 && args[k - 1] == "--"));
  }
  const std::vector<std::string> flags(args.begin(), args.begin() + static_cast<ptrdiff_t>(k));
  for (const std::string& value : p.values) {
    FUZZ_CHECK(value.empty() || ComesFrom(value, flags));
  }

  // The flags alone, then an operand: the same values, and that operand left over.
  std::vector<std::string> with_operand = flags;
  with_operand.push_back("operand");
  Parsed q = Parse(with_operand);
  FUZZ_CHECK(q.result.outcome == FlagParse::kOk && q.values == p.values);
  FUZZ_CHECK(q.result.rest == std::vector<std::string>{"operand"});

  // The values written back in both other spellings parse to the same values.
  std::vector<std::string> joined, separate;
  for (size_t i = 0; i < names.flags.size(); ++i) {
    joined.push_back("-" + names.flags[i].name + "=" + p.values[i]);
    separate.push_back("--" + names.flags[i].name);
    separate.push_back(p.values[i]);
  }
  joined.push_back("--");
  joined.insert(joined.end(), rest.begin(), rest.end());
  separate.push_back("--");
  separate.insert(separate.end(), rest.begin(), rest.end());
  for (const auto& spelled : {joined, separate}) {
    Parsed r = Parse(spelled);
    FUZZ_CHECK(r.result.outcome == FlagParse::kOk && r.values == p.values);
    FUZZ_CHECK(r.result.rest == rest);
  }
  return 0;
}
