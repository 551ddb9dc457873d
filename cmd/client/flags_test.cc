/*
 * Checks flag parsing and the usage listing against the real flag set from NewCommandFlags. One
 * table drives the parsing cases: each row gives the arguments, the expected outcome and error
 * text, and for successful rows the four flag values and the leftover arguments. The usage test
 * compares the whole listing as one string.
 */
#include "cmd/client/flags.h"

#include <gtest/gtest.h>

#include "cmd/client/command_flags.h"

namespace tesmor {
namespace {

// The rows cover four groups: accepted forms, where parsing stops, help requests, and errors with
// their exact messages. A row such as "-x" then "-h" also fixes the order: the unknown flag fails
// before the help request is reached.
TEST(ParseFlags, Cases) {
  using Args = std::vector<std::string>;
  constexpr FlagParse kOk = FlagParse::kOk, kHelp = FlagParse::kHelp, kError = FlagParse::kError;
  // Help and error rows stop after the error text, so the remaining fields fall back to their
  // empty defaults.
  struct Case {
    Args args;
    FlagParse outcome;
    std::string error;
    // Expected values of secret, key, ca, param and the arguments left over (kOk only).
    std::string secret = "", key = "", ca = "", param = "";
    // The order counts here too: the arguments after the stopping point must come back unchanged.
    Args rest = {};
  } cases[] = {
      {{}, kOk, "", "", "", "", "", {}},
      {{"-secret", "s", "-key=k", "--ca", "c", "--param=p"}, kOk, "", "s", "k", "c", "p", {}},
      // The value after a flag without '=' is taken whatever it holds.
      {{"-param", "-ca"}, kOk, "", "", "", "", "-ca", {}},
      {{"-param", "--"}, kOk, "", "", "", "", "--", {}},
      {{"-ca", ""}, kOk, "", "", "", "", "", {}},
      {{"-param=a", "-param", "b"}, kOk, "", "", "", "", "b", {}},
      {{"-param=a", "-param="}, kOk, "", "", "", "", "", {}},
      {{"-ca=a=b"}, kOk, "", "", "", "a=b", "", {}},
      // Parsing stops at the first non-flag, a lone dash included; "--" is consumed.
      {{"-key", "k", "extra", "-ca", "x"}, kOk, "", "", "k", "", "", {"extra", "-ca", "x"}},
      {{"-", "-ca", "x"}, kOk, "", "", "", "", "", {"-", "-ca", "x"}},
      {{"--", "-ca", "x"}, kOk, "", "", "", "", "", {"-ca", "x"}},
      {{"-ca", "x", "--", "--"}, kOk, "", "", "", "x", "", {"--"}},
      // Help: h or help, either dash count, with or without a value, even as last argument.
      {{"-h"}, kHelp, ""},
      {{"--h"}, kHelp, ""},
      {{"--help"}, kHelp, ""},
      {{"-help=x"}, kHelp, ""},
      {{"-h", "-x"}, kHelp, ""},
      {{"-x"}, kError, "flag provided but not defined: -x"},
      {{"--x=1"}, kError, "flag provided but not defined: -x"},
      {{"-CA", "x"}, kError, "flag provided but not defined: -CA"},
      {{"-pa=x"}, kError, "flag provided but not defined: -pa"},
      {{"-x", "-h"}, kError, "flag provided but not defined: -x"},
      {{"-param"}, kError, "flag needs an argument: -param"},
      {{"-ca", "x", "--key"}, kError, "flag needs an argument: -key"},
      {{"---ca"}, kError, "bad flag syntax: ---ca"},
      {{"-=x"}, kError, "bad flag syntax: -=x"},
      {{"--=x"}, kError, "bad flag syntax: --=x"},
  };
  for (const Case& c : cases) {
    // The label puts each argument in brackets, so an empty one stays visible: "-ca" and "" become
    // "[-ca][]" in a failure report.
    std::string label;
    for (const auto& a : c.args) label += "[" + a + "]";
    SCOPED_TRACE(label);
    // A new set for each row keeps values stored by one case from leaking into the next.
    FlagSet set = NewCommandFlags("commit");
    FlagParseResult r = ParseFlags(&set, c.args);
    EXPECT_EQ(r.outcome, c.outcome);
    EXPECT_EQ(r.error, c.error);
    // The error text was compared above, so it must be empty for help as well; values and
    // leftovers are checked only after a successful parse.
    if (c.outcome != kOk) continue;
    EXPECT_EQ(FlagValue(set, "secret"), c.secret);
    EXPECT_EQ(FlagValue(set, "key"), c.key);
    EXPECT_EQ(FlagValue(set, "ca"), c.ca);
    EXPECT_EQ(FlagValue(set, "param"), c.param);
    EXPECT_EQ(r.rest, c.rest);
  }
}

// The expected order is ca, key, param, secret, while the flags are defined as secret, key, ca,
// param, so this fails if the sorting is lost.
TEST(UsageText, ListsFlagsByName) {
  EXPECT_EQ(UsageText(NewCommandFlags("push")),
            "Usage of push:\n"
            "  -ca string\n"
            "    \tca root path\n"
            "  -key string\n"
            "    \tclient key path\n"
            "  -param string\n"
            "    \tparams JSON or from $PARAMS\n"
            "  -secret string\n"
            "    \tclient secret path\n");
}

}  // namespace
}  // namespace tesmor
