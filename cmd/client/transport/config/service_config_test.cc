/*
 * Checks the service config parser and its lookups by giving them literal JSON and comparing the
 * result with expected values. Most tests hold a table of rows and run each row through one loop,
 * which adds the row's input or name to the failure message. Record tests go through Parse, which
 * gathers the return value, the found flag, the config and the error in one Parsed; One wraps a
 * bare service config as a single choice without criteria, so that it is chosen whatever the host
 * and draw. Nothing is shared between tests, so they can run in any order. Error texts are
 * compared mostly in full, so rewording a message in the parser means changing the rows here.
 */
#include "cmd/client/transport/config/service_config.h"

#include <gtest/gtest.h>

namespace tesmor {
namespace {

using std::chrono::milliseconds;
using std::chrono::nanoseconds;
using std::chrono::seconds;

// A record of one choice that every client takes, around `config`.
std::string One(const std::string& config) { return R"([{"serviceConfig":)" + config + "}]"; }

// Everything one parse gives back. The flags must be read in order: config means something only
// when ok and found are both true, and err only when ok is false.
struct Parsed {
  // The parser's return value. It is true as well when the record is valid but no choice matched.
  bool ok = false;
  // Tells "no configuration" from "a configuration with nothing set", as both leave config at its
  // defaults.
  bool found = false;
  ServiceConfig config;
  std::string err;
};

// Runs the parser into a fresh result. The defaults suit tests that do not care about choosing;
// those that do pass their own host and draw. The result owns its strings, so it stays usable
// after the JSON text passed in is gone.
Parsed Parse(const std::string& json, std::string_view host = "builder-7", int draw = 50) {
  Parsed p;
  // The host is only viewed, not copied, which is enough because the inputs are needed just for
  // the length of this call.
  p.ok = ParseServiceConfigRecord(json, ChoiceInputs{host, draw}, &p.config, &p.found, &p.err);
  return p;
}

// Accepted forms are compared by exact value, rejected ones by nullopt. The two huge values sit on
// either side of the published form's limit: 315576000000 seconds is accepted and held at the cap,
// one second more is refused. Signed 64-bit nanoseconds end near 9.2 billion seconds, so the
// parser has to apply the cap before it converts such a value. For the fraction, nine digits are
// kept to the nanosecond ("1.000340012s" is 1 s and 340012 ns) and a tenth digit is refused, not
// rounded.
TEST(ConfigDuration, Forms) {
  struct Case {
    const char* text;
    // nullopt stands for rejected text, which is not the same as a zero duration: "0s" is valid
    // and must give 0 ns.
    std::optional<nanoseconds> want;
  } cases[] = {
      {"1s", seconds(1)},
      {"0.5s", milliseconds(500)},
      {"0.1s", milliseconds(100)},
      {"10s", seconds(10)},
      {"0s", nanoseconds(0)},
      {"1.000340012s", seconds(1) + nanoseconds(340012)},
      {"315576000000s", kMaxConfigDuration},  // the largest Duration: held at the cap
      {"315576000001s", std::nullopt},
      {"1.5", std::nullopt},
      {"-1s", std::nullopt},
      {"+1s", std::nullopt},
      {"1.s", std::nullopt},
      // The number before "s" is a JSON number: no bare point, no leading zero.
      {".1s", std::nullopt},
      {"01s", std::nullopt},
      {"00s", std::nullopt},
      {"00.5s", std::nullopt},
      {".s", std::nullopt},
      {"s", std::nullopt},
      {"1e3s", std::nullopt},
      {" 1s", std::nullopt},
      {"1 s", std::nullopt},
      {"1ms", std::nullopt},
      {"0.0000000001s", std::nullopt},  // ten fractional digits
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    // Comparing optionals checks both that a value is present and what it is, so one line covers
    // accepted and rejected rows.
    EXPECT_EQ(ParseConfigDuration(c.text), c.want) << c.text;
  }
}

// Only letter case is forgiven. A hyphen in place of the underscore, a leading space, a different
// spelling or a number written as text must all give nullopt, since a near miss taken as a match
// would make the client retry on a code nobody published.
TEST(StatusCodeName, GrpcNamesInAnyCase) {
  struct Case {
    const char* name;
    std::optional<StatusCode> want;
  } cases[] = {
      {"UNAVAILABLE", StatusCode::kUnavailable},
      {"unavailable", StatusCode::kUnavailable},
      {"Unavailable", StatusCode::kUnavailable},
      {"CANCELLED", StatusCode::kCancelled},
      {"UNAUTHENTICATED", StatusCode::kUnauthenticated},
      {"ok", StatusCode::kOk},
      {"resource_exhausted", StatusCode::kResourceExhausted},
      {"RESOURCE-EXHAUSTED", std::nullopt},
      {"CANCELED", std::nullopt},  // gRPC spells it with two Ls
      {"14", std::nullopt},
      {" UNAVAILABLE", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(StatusCodeFromConfigName(c.name), c.want) << c.name;
  }
}

// retryableStatusCodes as A6 writes them: names in any case, or numbers 0 to 16.
TEST(ServiceConfigRecord, StatusCodeForms) {
  // The codes text is a whole JSON list, pasted into a policy as it stands. The expected list
  // keeps the published order and repeats: [0, 16, "OK"] gives kOk, kUnauthenticated, kOk. A
  // number counts by its value and not by its spelling, so 14.0 is 14 and 1.6e1 is 16.
  struct Case {
    std::string codes;
    std::vector<StatusCode> want;
  } cases[] = {
      {R"(["UNAVAILABLE"])", {StatusCode::kUnavailable}},
      {R"(["unavailable","Resource_Exhausted"])",
       {StatusCode::kUnavailable, StatusCode::kResourceExhausted}},
      {R"([14])", {StatusCode::kUnavailable}},
      {R"([14.0, 1.6e1])", {StatusCode::kUnavailable, StatusCode::kUnauthenticated}},
      {R"([0, 16, "OK"])", {StatusCode::kOk, StatusCode::kUnauthenticated, StatusCode::kOk}},
      {R"([8, "unavailable"])", {StatusCode::kResourceExhausted, StatusCode::kUnavailable}},
  };
  // Puts the list into a policy whose other fields are all valid, so a failure can come only from
  // the codes. The name list holds {} because an entry without names is dropped, and there would
  // then be no methods[0] to look at.
  auto parse = [](const std::string& codes) {
    return Parse(One(
        R"({"methodConfig":[{"name":[{}],"retryPolicy":{"maxAttempts":2,"initialBackoff":"1s",)"
        R"("maxBackoff":"1s","backoffMultiplier":2,"retryableStatusCodes":)" +
        codes + "}}]}"));
  };
  for (const Case& c : cases) {
    Parsed p = parse(c.codes);
    ASSERT_TRUE(p.ok) << c.codes << ": " << p.err;
    // Has to be an ASSERT: the next line indexes the list, which is undefined when it is empty. In
    // a loop it also ends the whole test, so later rows do not run.
    ASSERT_EQ(p.config.methods.size(), 1u);
    EXPECT_EQ(p.config.methods[0].retry->retryable, c.want) << c.codes;
  }
  // Rejected, with what the error ends with.
  struct Bad {
    // A single list element, given its brackets in the loop below. Note that -0 and -0.0 are
    // refused although they equal 0: the sign alone is enough.
    std::string code;
    // How the message must end. A rejected string is quoted back after "not", while a number,
    // boolean, null or list is not repeated and the text stops at "(0 to 16)".
    std::string shown;
  } bad[] = {
      {"17", "(0 to 16)"},
      {"-1", "(0 to 16)"},
      {"-0", "(0 to 16)"},
      {"-0.0", "(0 to 16)"},
      {"14.5", "(0 to 16)"},
      {R"("14")", R"(, not "14")"},
      {R"("UNAVAILABLE ")", R"(, not "UNAVAILABLE ")"},
      {R"("CANCELED")", R"(, not "CANCELED")"},
      {"true", "(0 to 16)"},
      {"null", "(0 to 16)"},
      {R"(["UNAVAILABLE"])", "(0 to 16)"},
  };
  for (const Bad& b : bad) {
    Parsed p = parse("[" + b.code + "]");
    EXPECT_FALSE(p.ok) << b.code;
    // Only the ending is compared, so these rows stay short; the full wording of this error, with
    // its path, is checked in the Invalid table.
    EXPECT_TRUE(p.err.ends_with(b.shown)) << b.code << ": " << p.err;
  }
}

// Which choice wins: criteria checked in order, the first match taken.
TEST(ServiceConfigChoice, FirstMatchWins) {
  // Each choice sets a distinct timeout, so the chosen one shows in the result.
  auto choice = [](const std::string& criteria, int timeout_s) {
    // The comma is added only when there are criteria, as a leading comma would make the object
    // invalid JSON.
    return "{" + criteria + (criteria.empty() ? "" : ",") +
           R"("serviceConfig":{"methodConfig":[{"name":[{}],"timeout":")" +
           std::to_string(timeout_s) + R"(s"}]}})";
  };
  // The percentage rows pin the rule that a choice matches when the draw is below its percentage:
  // with a draw of 50, 51 matches and 50 does not. Draws run from 0 to 99, so 0 can never match
  // and 100 matches even at 99. Criteria are joined by "and": the right language with percentage
  // 10 still loses at draw 50, and the second choice is taken.
  struct Case {
    std::string name;
    std::vector<std::string> choices;
    std::string host;
    int draw;
    // Because 0 is taken to mean "none", a choice in this table must never be given a timeout of
    // 0.
    int want;  // timeout seconds of the chosen choice; 0: none chosen
  } cases[] = {
      {"absent criteria match", {choice("", 1)}, "h", 50, 1},
      {"empty lists match", {choice(R"("clientLanguage":[],"clientHostname":[])", 1)}, "h", 50, 1},
      {"language c++ any case", {choice(R"("clientLanguage":["go","C++"])", 1)}, "h", 50, 1},
      {"other languages", {choice(R"("clientLanguage":["go","java"])", 1), choice("", 2)}, "h", 50, 2},
      {"hostname exact", {choice(R"("clientHostname":["h1","h2"])", 1)}, "h2", 50, 1},
      {"hostname case matters", {choice(R"("clientHostname":["H2"])", 1)}, "h2", 50, 0},
      {"percentage above draw", {choice(R"("percentage":51)", 1)}, "h", 50, 1},
      {"percentage equal to draw", {choice(R"("percentage":50)", 1)}, "h", 50, 0},
      {"percentage 0 never", {choice(R"("percentage":0)", 1)}, "h", 0, 0},
      {"percentage 100 always", {choice(R"("percentage":100)", 1)}, "h", 99, 1},
      {"all criteria must match",
       {choice(R"("clientLanguage":["c++"],"percentage":10)", 1), choice("", 2)}, "h", 50, 2},
      {"first of two matches", {choice("", 1), choice("", 2)}, "h", 50, 1},
      {"no choice matches", {choice(R"("clientHostname":["x"])", 1)}, "h", 50, 0},
      {"empty list", {}, "h", 50, 0},
  };
  for (const Case& c : cases) {
    std::string json = "[";
    // Joins the choices with commas between them; an empty list leaves "[]", which is valid and
    // chooses nothing.
    for (size_t i = 0; i < c.choices.size(); ++i) json += (i ? "," : "") + c.choices[i];
    json += "]";
    Parsed p = Parse(json, c.host, c.draw);
    ASSERT_TRUE(p.ok) << c.name << ": " << p.err;
    // No match is a success with found false, not an error, which is why ok is asserted first for
    // every row.
    EXPECT_EQ(p.found, c.want != 0) << c.name;
    // Both sides are tested so that a wrong found flag is reported once by the line above, without
    // going on to read a config that was not chosen.
    if (p.found && c.want) {
      ASSERT_EQ(p.config.methods.size(), 1u) << c.name;
      EXPECT_EQ(p.config.methods[0].timeout, seconds(c.want)) << c.name;
    }
  }
}

// Every way a record is rejected, with the error that says where.
TEST(ServiceConfigRecord, Invalid) {
  // A complete, valid policy. It is paired with a hedgingPolicy in one row below, so the error
  // there can come only from having both.
  const std::string retry_ok =
      R"("maxAttempts":3,"initialBackoff":"0.1s","maxBackoff":"1s","backoffMultiplier":2,"retryableStatusCodes":["UNAVAILABLE"])";
  // Wraps the fields of one retryPolicy in a record. Each row that uses it leaves out or spoils
  // one field and keeps the others valid, so the error expected does not depend on the order in
  // which fields are checked.
  auto with_retry = [](const std::string& fields) {
    return One(R"({"methodConfig":[{"name":[{}],"retryPolicy":{)" + fields + "}}]}");
  };
  // Paths start at the choice, as in "[0].percentage", for faults in the list itself, and at the
  // field, as in "methodConfig[0].timeout", inside the chosen config. A choice's own fields are
  // checked even when it would not match: {"percentage":10} loses at the default draw of 50, yet
  // is rejected for its missing serviceConfig. Limits differ in kind too: 1001 for maxTokens is an
  // error, while a too large maxAttempts is lowered to 5.
  struct Case {
    std::string json;
    std::string err;
  } cases[] = {
      {"", "invalid service config: not valid JSON (at byte 1)"},
      {"[{]", "invalid service config: not valid JSON (at byte 3)"},
      // Found by fuzzing: the JSON parser throws a second kind of exception for this.
      {R"([{"serviceConfig":{"x":1e400}}])",
       "invalid service config: not valid JSON (a number out of range)"},
      {R"({"serviceConfig":{}})", "invalid service config: must be a list of choices"},
      {R"([[]])", "invalid service config: [0]: a choice must be an object"},
      {R"([{"serviceConfig":{},"clientLanguages":["c++"]}])",
       "invalid service config: [0]: unknown field \"clientLanguages\" in a choice"},
      // A later choice that is not reached is still checked this far.
      {R"([{"serviceConfig":{}},{"serviceConfig":{},"x":1}])",
       "invalid service config: [1]: unknown field \"x\" in a choice"},
      {R"([{"percentage":10}])",
       "invalid service config: [0].serviceConfig: is required and must be an object"},
      {R"([{"serviceConfig":"{}"}])",
       "invalid service config: [0].serviceConfig: is required and must be an object"},
      {R"([{"serviceConfig":{},"percentage":101}])",
       "invalid service config: [0].percentage: must be a whole number from 0 to 100"},
      {R"([{"serviceConfig":{},"percentage":-1}])",
       "invalid service config: [0].percentage: must be a whole number from 0 to 100"},
      {R"([{"serviceConfig":{},"percentage":-0}])",
       "invalid service config: [0].percentage: must be a whole number from 0 to 100"},
      {R"([{"serviceConfig":{},"percentage":5.0}])",
       "invalid service config: [0].percentage: must be a whole number from 0 to 100"},
      {R"([{"serviceConfig":{},"percentage":"5"}])",
       "invalid service config: [0].percentage: must be a whole number from 0 to 100"},
      {R"([{"serviceConfig":{},"clientLanguage":"c++"}])",
       "invalid service config: [0].clientLanguage: must be a list of strings"},
      {R"([{"serviceConfig":{},"clientHostname":[1]}])",
       "invalid service config: [0].clientHostname[0]: must be a string"},
      {One(R"({"methodConfig":{}})"), "invalid service config: methodConfig: must be a list"},
      {One(R"({"methodConfig":[{"name":[{"method":"PushStream"}]}]})"),
       "invalid service config: methodConfig[0].name[0].method: needs a service"},
      {One(R"({"methodConfig":[{"name":[{"service":1}]}]})"),
       "invalid service config: methodConfig[0].name[0].service: must be a string"},
      {One(R"({"methodConfig":[{"name":[{"service":"S"}]},{"name":[{"service":"S"}]}]})"),
       "invalid service config: methodConfig[1].name[0]: names a method that another entry "
       "names too"},
      {One(R"({"methodConfig":[{"timeout":"1.5"}]})"),
       "invalid service config: methodConfig[0].timeout: bad duration \"1.5\" (decimal seconds "
       "ending in \"s\", e.g. \"0.5s\")"},
      {One(R"({"methodConfig":[{"timeout":"-1s"}]})"),
       "invalid service config: methodConfig[0].timeout: bad duration \"-1s\" (decimal seconds "
       "ending in \"s\", e.g. \"0.5s\")"},
      {One(R"({"methodConfig":[{"timeout":1}]})"),
       "invalid service config: methodConfig[0].timeout: must be a duration text such as "
       "\"0.5s\""},
      {One(R"({"methodConfig":[{"waitForReady":"true"}]})"),
       "invalid service config: methodConfig[0].waitForReady: must be true or false"},
      {One(R"({"methodConfig":[{"maxResponseMessageBytes":-1}]})"),
       "invalid service config: methodConfig[0].maxResponseMessageBytes: must not be negative"},
      {One(R"({"methodConfig":[{"maxRequestMessageBytes":1.5}]})"),
       "invalid service config: methodConfig[0].maxRequestMessageBytes: must be a whole number"},
      {One(R"({"methodConfig":[{"maxRequestMessageBytes":4294967296}]})"),
       "invalid service config: methodConfig[0].maxRequestMessageBytes: must be at most "
       "4294967295"},
      {One(R"({"methodConfig":[{"maxRequestMessageBytes":"1k"}]})"),
       "invalid service config: methodConfig[0].maxRequestMessageBytes: must be a whole number, "
       "not \"1k\""},
      {with_retry(R"("maxAttempts":1,"initialBackoff":"0.1s","maxBackoff":"1s","backoffMultiplier":2,"retryableStatusCodes":["UNAVAILABLE"])"),
       "invalid service config: methodConfig[0].retryPolicy.maxAttempts: must be at least 2"},
      {with_retry(R"("initialBackoff":"0.1s","maxBackoff":"1s","backoffMultiplier":2,"retryableStatusCodes":["UNAVAILABLE"])"),
       "invalid service config: methodConfig[0].retryPolicy.maxAttempts: is required"},
      {with_retry(R"("maxAttempts":2,"initialBackoff":"0s","maxBackoff":"1s","backoffMultiplier":2,"retryableStatusCodes":["UNAVAILABLE"])"),
       "invalid service config: methodConfig[0].retryPolicy.initialBackoff: must be greater than 0"},
      {with_retry(R"("maxAttempts":2,"initialBackoff":"1s","backoffMultiplier":2,"retryableStatusCodes":["UNAVAILABLE"])"),
       "invalid service config: methodConfig[0].retryPolicy.maxBackoff: is required"},
      {with_retry(R"("maxAttempts":2,"initialBackoff":"1s","maxBackoff":"1s","backoffMultiplier":0,"retryableStatusCodes":["UNAVAILABLE"])"),
       "invalid service config: methodConfig[0].retryPolicy.backoffMultiplier: must be greater "
       "than 0"},
      {with_retry(R"("maxAttempts":2,"initialBackoff":"1s","maxBackoff":"1s","backoffMultiplier":2,"retryableStatusCodes":[])"),
       "invalid service config: methodConfig[0].retryPolicy.retryableStatusCodes: must not be "
       "empty"},
      {with_retry(R"("maxAttempts":2,"initialBackoff":"1s","maxBackoff":"1s","backoffMultiplier":2,"retryableStatusCodes":["UNAVAILABLE",17])"),
       "invalid service config: methodConfig[0].retryPolicy.retryableStatusCodes[1]: must be a "
       "status code name such as \"UNAVAILABLE\" (any case) or its number (0 to 16)"},
      {One(R"({"methodConfig":[{"retryPolicy":{)" + retry_ok +
           R"(},"hedgingPolicy":{"maxAttempts":2}}]})"),
       "invalid service config: methodConfig[0]: has both retryPolicy and hedgingPolicy (one at "
       "most)"},
      {One(R"({"methodConfig":[{"hedgingPolicy":{"maxAttempts":1}}]})"),
       "invalid service config: methodConfig[0].hedgingPolicy.maxAttempts: must be at least 2"},
      {One(R"({"methodConfig":[{"hedgingPolicy":{"maxAttempts":2,"hedgingDelay":"x"}}]})"),
       "invalid service config: methodConfig[0].hedgingPolicy.hedgingDelay: bad duration \"x\" "
       "(decimal seconds ending in \"s\", e.g. \"0.5s\")"},
      {One(R"({"loadBalancingConfig":[{"grpclb":{}},{"weird":{}}]})"),
       "invalid service config: loadBalancingConfig: names no policy known here (pick_first, "
       "round_robin)"},
      {One(R"({"loadBalancingConfig":[]})"),
       "invalid service config: loadBalancingConfig: names no policy known here (pick_first, "
       "round_robin)"},
      {One(R"({"loadBalancingConfig":[{"pick_first":{},"round_robin":{}}]})"),
       "invalid service config: loadBalancingConfig[0]: must be an object with one policy name"},
      {One(R"({"loadBalancingConfig":[{"pick_first":{"shuffleAddressList":1}}]})"),
       "invalid service config: loadBalancingConfig[0].pick_first.shuffleAddressList: must be "
       "true or false"},
      {One(R"({"loadBalancingPolicy":"UnknownPolicy"})"),
       "invalid service config: loadBalancingPolicy: unknown policy \"UnknownPolicy\""},
      {One(R"({"retryThrottling":{"maxTokens":0,"tokenRatio":0.1}})"),
       "invalid service config: retryThrottling.maxTokens: must be greater than 0"},
      {One(R"({"retryThrottling":{"maxTokens":10,"tokenRatio":0}})"),
       "invalid service config: retryThrottling.tokenRatio: must be greater than 0"},
      {One(R"({"retryThrottling":{"maxTokens":1001,"tokenRatio":0.1}})"),
       "invalid service config: retryThrottling.maxTokens: must be at most 1000"},
      {One(R"({"retryThrottling":{"maxTokens":"1e4","tokenRatio":0.1}})"),
       "invalid service config: retryThrottling.maxTokens: must be at most 1000"},
      {One(R"({"retryThrottling":{"maxTokens":10,"tokenRatio":0.0004}})"),
       "invalid service config: retryThrottling.tokenRatio: must be at least 0.001 when rounded "
       "to three decimal places"},
      {One(R"({"retryThrottling":{"maxTokens":10,"tokenRatio":"4e-4"}})"),
       "invalid service config: retryThrottling.tokenRatio: must be at least 0.001 when rounded "
       "to three decimal places"},
      {One(R"({"retryThrottling":{"maxTokens":10,"tokenRatio":"-0.1"}})"),
       "invalid service config: retryThrottling.tokenRatio: must be greater than 0"},
      // Numbers in strings are written as JSON numbers, with nothing around them.
      {One(R"({"retryThrottling":{"maxTokens":10,"tokenRatio":".1"}})"),
       "invalid service config: retryThrottling.tokenRatio: must be a number, not \".1\""},
      {One(R"({"retryThrottling":{"maxTokens":10,"tokenRatio":" 0.1"}})"),
       "invalid service config: retryThrottling.tokenRatio: must be a number, not \" 0.1\""},
      {One(R"({"retryThrottling":{"maxTokens":10,"tokenRatio":"+0.1"}})"),
       "invalid service config: retryThrottling.tokenRatio: must be a number, not \"+0.1\""},
      {One(R"({"retryThrottling":{"maxTokens":10,"tokenRatio":"Infinity"}})"),
       "invalid service config: retryThrottling.tokenRatio: must be a number, not \"Infinity\""},
      {One(R"({"retryThrottling":{"maxTokens":10,"tokenRatio":""}})"),
       "invalid service config: retryThrottling.tokenRatio: must be a number, not \"\""},
      {One(R"({"retryThrottling":{"maxTokens":10,"tokenRatio":"1e400"}})"),
       "invalid service config: retryThrottling.tokenRatio: is out of range: \"1e400\""},
      {One(R"({"retryThrottling":{"maxTokens":10,"tokenRatio":true}})"),
       "invalid service config: retryThrottling.tokenRatio: must be a number"},
      {One(R"({"retryThrottling":{"maxTokens":"010","tokenRatio":0.1}})"),
       "invalid service config: retryThrottling.maxTokens: must be a whole number, not \"010\""},
      {One(R"({"retryThrottling":{"maxTokens":"-0","tokenRatio":0.1}})"),
       "invalid service config: retryThrottling.maxTokens: must not be negative"},
      {One(R"({"retryThrottling":{"maxTokens":"10.5","tokenRatio":0.1}})"),
       "invalid service config: retryThrottling.maxTokens: must be a whole number"},
      {with_retry(R"("maxAttempts":"2","initialBackoff":"1s","maxBackoff":"1s","backoffMultiplier":"2x","retryableStatusCodes":[14])"),
       "invalid service config: methodConfig[0].retryPolicy.backoffMultiplier: must be a number, "
       "not \"2x\""},
      {One(R"({"retryThrottling":{"maxTokens":10}})"),
       "invalid service config: retryThrottling.tokenRatio: is required"},
      {One(R"({"healthCheckConfig":{"serviceName":7}})"),
       "invalid service config: healthCheckConfig.serviceName: must be a string"},
      // Published text in an error is quoted with control bytes escaped.
      {R"([{"serviceConfig":{},"\u001b[2J":1}])",
       "invalid service config: [0]: unknown field \"\\x1b[2J\" in a choice"},
  };
  for (const Case& c : cases) {
    Parsed p = Parse(c.json);
    EXPECT_FALSE(p.ok) << c.json;
    // The whole message is compared, path and reason together, so a check that fires for the wrong
    // field also fails the test.
    EXPECT_EQ(p.err, c.err) << c.json;
    // Many rows have a choice that matches and then turns out invalid; found must be false for
    // them too, so a caller cannot mistake a failed parse for a chosen config.
    EXPECT_FALSE(p.found) << c.json;
  }
}

// Only the chosen choice's serviceConfig is read: a later one may hold anything.
TEST(ServiceConfigRecord, OnlyTheChosenConfigIsValidated) {
  // The first choice wants a host other than the default "builder-7", so it is passed over and its
  // bad methodConfig is not read. The second is taken, and the equally bad third comes too late to
  // matter.
  Parsed p = Parse(R"([{"clientHostname":["other"],"serviceConfig":{"methodConfig":7}},)"
                   R"({"serviceConfig":{}},{"serviceConfig":{"methodConfig":7}}])");
  EXPECT_TRUE(p.ok) << p.err;
  EXPECT_TRUE(p.found);
  // Here the bad config is the one chosen. The parser must fail and not fall through to the valid
  // choice after it, or a broken publication would go unnoticed.
  Parsed chosen_bad = Parse(R"([{"serviceConfig":{"methodConfig":7}},{"serviceConfig":{}}])");
  EXPECT_FALSE(chosen_bad.ok);
}

// One record that uses nearly every field at once, mixed with unknown fields at the top level, in
// a method entry and inside pick_first, none of which may disturb the known ones.
TEST(ServiceConfigRecord, FieldsAreKept) {
  // Four method entries are published and two survive: the third has an empty name list and the
  // fourth, with the hedgingPolicy, has no names at all. The balancing list is read in order, so
  // the unknown grpclb is skipped whatever it holds and pick_first is taken before round_robin is
  // reached.
  Parsed p = Parse(One(R"({
    "unknownTopLevel": {"anything": [1, 2]},
    "loadBalancingPolicy": "ROUND_ROBIN",
    "loadBalancingConfig": [{"grpclb": {"bad": "ignored"}},
                            {"pick_first": {"shuffleAddressList": true, "other": 1}},
                            {"round_robin": {}}],
    "retryThrottling": {"maxTokens": "10", "tokenRatio": 0.1},
    "healthCheckConfig": {"serviceName": "tesmor"},
    "methodConfig": [
      {"name": [{"service": "TesmorService", "method": "PushStream"}],
       "timeout": "2.5s", "waitForReady": true,
       "maxRequestMessageBytes": 1024, "maxResponseMessageBytes": "2048",
       "unknownInMethod": true,
       "retryPolicy": {"maxAttempts": 9, "initialBackoff": "0.1s", "maxBackoff": "1s",
                       "backoffMultiplier": 1.5,
                       "retryableStatusCodes": ["UNAVAILABLE", "RESOURCE_EXHAUSTED"]}},
      {"name": [{"service": "TesmorService", "method": null}, {"service": "Other"}],
       "maxResponseMessageBytes": 4.0},
      {"name": [], "timeout": "9s"},
      {"hedgingPolicy": {"maxAttempts": 3, "hedgingDelay": "0s",
                         "nonFatalStatusCodes": ["INTERNAL"]}}
    ]})"));
  ASSERT_TRUE(p.ok) << p.err;
  ASSERT_TRUE(p.found);
  const ServiceConfig& c = p.config;
  EXPECT_EQ(c.lb, LbPolicy::kPickFirst);  // loadBalancingConfig beats loadBalancingPolicy
  // Read from inside the pick_first entry that was taken; the unknown "other" beside it is
  // ignored.
  EXPECT_TRUE(c.shuffle_address_list);
  // Ends the test when the value is absent, since the next two lines dereference the optional.
  ASSERT_TRUE(c.throttling);
  // Published as the string "10", while the ratio beside it is a plain number; both spellings end
  // up as numbers.
  EXPECT_EQ(c.throttling->max_tokens, 10u);
  EXPECT_DOUBLE_EQ(c.throttling->token_ratio, 0.1);
  // Entries without names apply to nothing and are left out.
  ASSERT_EQ(c.methods.size(), 2u);
  const MethodConfig& push = c.methods[0];
  EXPECT_EQ(push.timeout, milliseconds(2500));
  EXPECT_EQ(push.wait_for_ready, true);
  // The two size limits are checked separately with different values, so swapping request and
  // response would show.
  EXPECT_EQ(push.max_request_bytes, 1024u);
  EXPECT_EQ(push.max_response_bytes, 2048u);
  ASSERT_TRUE(push.retry);
  EXPECT_EQ(push.retry->max_attempts, 5);  // 9 counts as 5
  EXPECT_EQ(push.retry->initial_backoff, milliseconds(100));
  EXPECT_EQ(push.retry->max_backoff, seconds(1));
  EXPECT_DOUBLE_EQ(push.retry->backoff_multiplier, 1.5);
  // The codes must come back in the order in which they were published.
  EXPECT_EQ(push.retry->retryable,
            (std::vector<StatusCode>{StatusCode::kUnavailable, StatusCode::kResourceExhausted}));
  const MethodConfig& service = c.methods[1];
  // One entry may carry several names, which then share its settings; here a service with a null
  // method and a service without one.
  ASSERT_EQ(service.names.size(), 2u);
  EXPECT_EQ(service.names[0].service, "TesmorService");
  // A null method counts as absent, so this name covers every method of the service and is not an
  // error.
  EXPECT_EQ(service.names[0].method, "");
  // Published as 4.0: a fraction of zero is still a whole number, unlike the 1.5 that the Invalid
  // table rejects.
  EXPECT_EQ(service.max_response_bytes, 4u);
  // Fields that the entry leaves out must stay empty and not turn into zero, which would read as a
  // timeout of no time at all.
  EXPECT_FALSE(service.timeout);
  EXPECT_FALSE(service.retry);
}

// Numeric fields as proto3's JSON form writes them: a JSON number or a string holding one.
TEST(ServiceConfigRecord, NumbersAsNumbersOrStrings) {
  // Each field goes through as a JSON number and as a string, with exponents in both forms: "1e3"
  // tokens is 1000, exactly the maximum, and 2.5e-1 is 0.25. A ratio of 0.0005 is the smallest
  // allowed, as it rounds to 0.001. The last row shows what is changed and what is not: 9 attempts
  // become 5, but a ratio of 1e300 stays as published even with a single token.
  struct Case {
    // Pasted into the record without quoting, so a string value has to bring its own quotes, as in
    // "\"3\"".
    std::string attempts, multiplier, tokens, ratio;  // JSON values, as published
    int want_attempts;
    double want_multiplier;
    uint32_t want_tokens;
    double want_ratio;
  } cases[] = {
      {"3", "2", "10", "0.1", 3, 2, 10, 0.1},
      {R"("3")", R"("2")", R"("10")", R"("0.1")", 3, 2, 10, 0.1},
      {"3.0", R"("1.5")", R"("1e3")", R"("1E-3")", 3, 1.5, 1000, 0.001},
      {R"("3e0")", "2.5e-1", "1000", "0.0005", 3, 0.25, 1000, 0.0005},  // at the bounds
      {R"("9")", R"("1e300")", R"("1")", "1e300", 5, 1e300, 1, 1e300},
  };
  for (const Case& c : cases) {
    Parsed p = Parse(One(R"({"retryThrottling":{"maxTokens":)" + c.tokens + R"(,"tokenRatio":)" +
                         c.ratio +
                         R"(},"methodConfig":[{"name":[{}],"retryPolicy":{"maxAttempts":)" +
                         c.attempts +
                         R"(,"initialBackoff":"1s","maxBackoff":"1s","backoffMultiplier":)" +
                         c.multiplier + R"(,"retryableStatusCodes":[14]}}]})"));
    ASSERT_TRUE(p.ok) << c.attempts << " " << c.multiplier << " " << c.tokens << " " << c.ratio
                      << ": " << p.err;
    // Refers into p, which lives until the end of this turn of the loop. Should the list be empty,
    // at(0) throws and the test fails, where plain indexing would be undefined.
    const RetryPolicy& r = *p.config.methods.at(0).retry;
    EXPECT_EQ(r.max_attempts, c.want_attempts) << c.attempts;
    // Allows a difference of a few units in the last place, so the check does not hang on how a
    // decimal such as 0.1 was rounded.
    EXPECT_DOUBLE_EQ(r.backoff_multiplier, c.want_multiplier) << c.multiplier;
    EXPECT_EQ(p.config.throttling->max_tokens, c.want_tokens) << c.tokens;
    EXPECT_DOUBLE_EQ(p.config.throttling->token_ratio, c.want_ratio) << c.ratio;
  }
}

// An empty config must give pick_first without shuffling, the same as the record's defaults. Names
// in loadBalancingPolicy are tried in both letter cases.
TEST(ServiceConfigRecord, LoadBalancing) {
  struct Case {
    std::string config;
    LbPolicy lb;
    bool shuffle;
  } cases[] = {
      {"{}", LbPolicy::kPickFirst, false},
      {R"({"loadBalancingPolicy":"round_robin"})", LbPolicy::kRoundRobin, false},
      {R"({"loadBalancingPolicy":"PICK_FIRST"})", LbPolicy::kPickFirst, false},
      {R"({"loadBalancingConfig":[{"unknown":{}},{"round_robin":{}}]})", LbPolicy::kRoundRobin,
       false},
      {R"({"loadBalancingConfig":[{"pick_first":{}}]})", LbPolicy::kPickFirst, false},
      {R"({"loadBalancingConfig":[{"pick_first":{"shuffleAddressList":true}}]})",
       LbPolicy::kPickFirst, true},
      // The first known policy is taken; what follows it is not looked at.
      {R"({"loadBalancingConfig":[{"round_robin":{}},{"pick_first":7}]})", LbPolicy::kRoundRobin,
       false},
  };
  for (const Case& c : cases) {
    Parsed p = Parse(One(c.config));
    ASSERT_TRUE(p.ok) << c.config << ": " << p.err;
    EXPECT_EQ(p.config.lb, c.lb) << c.config;
    // Checked for round_robin rows as well, where it must stay false.
    EXPECT_EQ(p.config.shuffle_address_list, c.shuffle) << c.config;
  }
}

TEST(FindMethodConfig, MostSpecificNameWins) {
  // Each entry has its own timeout, so the timeout found tells which entry was picked. The {}
  // default comes first and the exact name after it, so a lookup that stopped at the first entry
  // that applies would return 1 s for everything and fail.
  Parsed p = Parse(One(R"({"methodConfig":[
      {"name":[{}], "timeout":"1s"},
      {"name":[{"service":"TesmorService"}], "timeout":"2s"},
      {"name":[{"service":"TesmorService","method":"PushStream"}], "timeout":"3s"},
      {"name":[{"service":"Other","method":"PushStream"}], "timeout":"4s"}]})"));
  ASSERT_TRUE(p.ok) << p.err;
  // CommitStream of TesmorService has no exact entry and falls back to the service's 2 s.
  // CommitStream of Other finds only a PushStream entry for that service, which must not apply,
  // and so falls through to the default's 1 s.
  struct Case {
    const char* service;
    const char* method;
    int want;
  } cases[] = {
      {"TesmorService", "PushStream", 3},
      {"TesmorService", "CommitStream", 2},
      {"Other", "PushStream", 4},
      {"Other", "CommitStream", 1},
      {"tesmorservice", "PushStream", 1},  // names match exactly
  };
  for (const Case& c : cases) {
    // The pointer leads into p.config, so p has to outlive its use here.
    const MethodConfig* m = FindMethodConfig(p.config, c.service, c.method);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->timeout, seconds(c.want)) << c.service << "/" << c.method;
  }
  // The only entry names another service and there is no {} default, so the lookup has nothing to
  // fall back on. Callers must therefore be ready for a null result even when a config was found.
  Parsed no_default = Parse(One(R"({"methodConfig":[{"name":[{"service":"S"}],"timeout":"1s"}]})"));
  EXPECT_EQ(FindMethodConfig(no_default.config, "TesmorService", "PushStream"), nullptr);
}

}  // namespace
}  // namespace tesmor
