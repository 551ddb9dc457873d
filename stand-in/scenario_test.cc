/*
 * Compares what the scenario parser and its helpers return with values built in memory, without a
 * server or files. Small builders make the expected steps; tables pair a scenario text with the
 * steps or the error prefix it must give, and a loop runs ParseScenario on the rows. The same
 * builders feed the tests of SendText and ScriptForCall, while RecordLine has a table of its own.
 * The tests share only the constant kOk, so their order does not matter.
 */
#include "stand-in/scenario.h"

#include <gtest/gtest.h>

#include <ostream>

#include "stand-in/record.h"

namespace tesmor::standin {

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of Step
// and outside the unnamed one below. With it, a failed comparison prints a step's fields in
// readable form.
void PrintTo(const Step& s, std::ostream* os) {
  *os << "{kind " << static_cast<int>(s.kind) << ", code " << s.code << ", text \""
      << ::testing::PrintToString(s.text) << "\", ms " << s.ms << ", fill " << s.fill << "}";
}

namespace {

using K = Step::Kind;
using Steps = std::vector<Step>;

Step Send(std::string text, int32_t code = 0) {
  return Step{.kind = K::kSend, .code = code, .text = std::move(text), .ms = 0};
}
Step SendN(int64_t n, int32_t code = 0) {
  return Step{.kind = K::kSend, .code = code, .text = "", .ms = 0, .fill = n};
}
Step Sleep(int64_t ms) { return Step{.kind = K::kSleep, .code = 0, .text = "", .ms = ms}; }
Step End(K kind, int32_t code = 0, std::string text = "") {
  return Step{.kind = kind, .code = code, .text = std::move(text), .ms = 0};
}
// The step that closes a script with no end line of its own: "commit" alone parses to just this
// step, and an explicit "end ok" gives the same.
const Step kOk = End(K::kEndOk);

std::vector<Steps> StepsOf(const std::vector<Script>& scripts) {
  std::vector<Steps> out;
  for (const auto& s : scripts) out.push_back(s.steps);
  return out;
}

// A commit send begins with a number and a push send does not, so "send 0 is text" under push
// keeps "0 is text" whole. One space after the keyword separates; further spaces belong to the
// text, so "send  two  spaces " gives " two  spaces ".
TEST(ParseScenario, Accepts) {
  struct Case {
    std::string text;
    // The row of escapes states its length, 9, because the expected string contains a NUL that
    // would end a plain C string. Its literal is split before "A", which as a hex digit would
    // otherwise be read as part of \xff.
    std::vector<Steps> commit, push;
  } cases[] = {
      {"", {}, {}},
      {"# only a comment\n\n   \n", {}, {}},
      {"commit\n", {{kOk}}, {}},
      {"commit\nsend 0 step 1\nsend 100 done\\n\n",
       {{Send("step 1"), Send("done\n", 100), kOk}}, {}},
      {"commit\nsend -7 x\nsend 1\nsend 2 \n", {{Send("x", -7), Send("", 1), Send("", 2), kOk}}, {}},
      {"push\nsend  two  spaces \nsend\n", {}, {{Send(" two  spaces "), Send(""), kOk}}},
      {"push\nsend 0 is text\n", {}, {{Send("0 is text"), kOk}}},
      {"push\nsend a\\tb\\\\c\\r\\x00\\xfF\\x41\n", {}, {{Send(std::string("a\tb\\c\r\0\xff" "A", 9)), kOk}}},
      {"commit\nsend 0 a\\xff\n", {{Send("a\xff"), kOk}}, {}},
      {"commit\nsendn 3\nsendn 2 1\npush\nsendn 0\n", {{SendN(3), SendN(2, 1), kOk}},
       {{SendN(0), kOk}}},
      {"  commit\n\tsleep 250\nend ok\n", {{Sleep(250), kOk}}, {}},
      {"commit\nend status 14 try again later\n", {{End(K::kEndStatus, 14, "try again later")}}, {}},
      {"commit\nend status Unavailable\n", {{End(K::kEndStatus, 14)}}, {}},
      {"commit\nend status PERMISSION_DENIED bad key\n", {{End(K::kEndStatus, 7, "bad key")}}, {}},
      {"commit\nend status cancelled x\\n\n", {{End(K::kEndStatus, 1, "x\n")}}, {}},
      {"push\nsend a\nend cancel\npush\nend exit\npush\n", {},
       {{Send("a"), End(K::kEndCancel)}, {End(K::kEndExit)}, {kOk}}},
      {"commit\nsend 0 a\npush\nsend b\ncommit\nsend 1 c\n", {{Send("a"), kOk}, {Send("c", 1), kOk}},
       {{Send("b"), kOk}}},
  };
  for (const auto& c : cases) {
    Scenario sc;
    std::string err;
    ASSERT_TRUE(ParseScenario(c.text, &sc, &err)) << c.text << ": " << err;
    EXPECT_EQ(StepsOf(sc.commit), c.commit) << c.text;
    EXPECT_EQ(StepsOf(sc.push), c.push) << c.text;
  }
}

TEST(ParseScenario, RejectsWithLineNumber) {
  struct Case {
    std::string text;
    std::string err_prefix;
  } cases[] = {
      {"send 0 x\n", "line 1: "},
      {"# c\n\ncommit\nsend x\n", "line 4: "},
      {"commit\nsend 99999999999 x\n", "line 2: "},
      {"push\nsend a\\q\n", "line 2: unknown escape"},
      {"push\nsend a\\\n", "line 2: "},
      {"push\nsend \\x4\n", "line 2: "},
      {"push\nsend \\xzz\n", "line 2: "},
      {"push\nsendn 3 1\n", "line 2: "},
      {"commit\nsendn\n", "line 2: "},
      {"commit\nsendn -1\n", "line 2: "},
      {"commit\nsendn 3 1 2\n", "line 2: "},
      {"commit\nsleep\n", "line 2: "},
      {"commit\nsleep -5\n", "line 2: "},
      {"commit\nsleep 5ms\n", "line 2: "},
      {"commit\nend\n", "line 2: "},
      {"commit\nend ok now\n", "line 2: "},
      {"commit\nend status\n", "line 2: "},
      {"commit\nend status 17 x\n", "line 2: "},
      {"commit\nend status NoSuchCode x\n", "line 2: "},
      {"commit\nend status 2 x\\y\n", "line 2: unknown escape"},
      {"commit\nend ok\nsend 0 late\n", "line 3: "},
      {"commit\nend exit\nend ok\n", "line 3: "},
      {"commit\nSEND 0 x\n", "line 2: unknown keyword"},
      {"commits\n", "line 1: "},
  };
  for (const auto& c : cases) {
    Scenario sc;
    std::string err;
    EXPECT_FALSE(ParseScenario(c.text, &sc, &err)) << c.text;
    // Starting at 0, rfind tries only the front of the string: 0 means that err begins with the
    // prefix, npos that it does not.
    EXPECT_EQ(err.rfind(c.err_prefix, 0), 0u) << c.text << " gave: " << err;
  }
}

TEST(SendText, IsTheTextThenTheFill) {
  EXPECT_EQ(SendText(Send("a\n", 3)), "a\n");
  EXPECT_EQ(SendText(SendN(4, 1)), "xxxx");
  EXPECT_EQ(SendText(SendN(0)), "");
}

TEST(ParseScenario, LargeSendsCostNothingUntilPlayed) {
  // 4,096 steps of 64 MiB each: 256 GiB if the parser built the messages.
  std::string text = "commit\n";
  for (int i = 0; i < 4096; ++i) text += "sendn 67108864\n";
  Scenario sc;
  std::string err;
  ASSERT_TRUE(ParseScenario(text, &sc, &err)) << err;
  ASSERT_EQ(sc.commit.size(), 1u);
  // The 4096 sends plus the implied end step; index 4095 below is therefore the last send.
  ASSERT_EQ(sc.commit[0].steps.size(), 4097u);
  EXPECT_EQ(sc.commit[0].steps[4095], SendN(int64_t{64} << 20));
}

// Call numbers count from 0. With two scripts, calls 0 and 1 take "a" and "b", and calls 2 and 3
// stay on "b".
TEST(ScriptForCall, TakesScriptsInOrderThenRepeatsTheLast) {
  std::vector<Script> scripts = {{{Send("a")}}, {{Send("b")}}};
  const char* want[] = {"a", "b", "b", "b"};
  for (size_t i = 0; i < std::size(want); ++i) {
    EXPECT_EQ(ScriptForCall(scripts, i).steps[0].text, want[i]) << i;
  }
}

// An absent value drops its field, while an empty one stays as "image=". Spaces, "=" and bytes
// outside printable ASCII become \xNN and a backslash is doubled, so a value cannot be mistaken
// for a field boundary.
TEST(RecordLine, EscapesAndLeavesOutAbsentFields) {
  struct Case {
    std::vector<RecordField> fields;
    std::string want;
  } cases[] = {
      {{{"image", "example/app:1"}, {"api-key", std::nullopt}}, "M image=example/app:1\n"},
      {{{"containerId", ""}, {"image", ""}}, "M containerId= image=\n"},
      {{{"authorization", "Basic dTpw="}}, "M authorization=Basic\\x20dTpw\\x3d\n"},
      {{{"v", std::string("a\\b\n\t\x7f\x80\xff~!\0", 11)}},
       "M v=a\\\\b\\x0a\\x09\\x7f\\x80\\xff~!\\x00\n"},
      {{{"subject", "CN=tesmor dev client"}}, "M subject=CN\\x3dtesmor\\x20dev\\x20client\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(RecordLine("M", c.fields), c.want);
}

}  // namespace
}  // namespace tesmor::standin
