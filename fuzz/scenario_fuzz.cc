// The stand-in's scenario files. Checks that an accepted scenario has one script per method
// line, each ending in exactly one end step, with the steps' numbers in their ranges, and
// that a rejected one names a line of the text.
#include "fuzz/check.h"
#include "stand-in/scenario.h"

using namespace tesmor;
using namespace tesmor::standin;

namespace {

// The script count of `method` ("commit" or "push"): its lines, leading blanks allowed.
size_t MethodLines(std::string_view text, std::string_view method) {
  size_t n = 0;
  for (const std::string& line : fuzz::Split(text, '\n')) {
    const size_t first = line.find_first_not_of(" \t");
    if (first != std::string::npos && std::string_view(line).substr(first) == method) ++n;
  }
  return n;
}

void CheckScripts(const std::vector<Script>& scripts, bool commit) {
  for (const Script& script : scripts) {
    FUZZ_CHECK(!script.steps.empty());
    for (size_t i = 0; i < script.steps.size(); ++i) {
      const Step& step = script.steps[i];
      const bool end = step.kind != Step::Kind::kSend && step.kind != Step::Kind::kSleep;
      FUZZ_CHECK(end == (i + 1 == script.steps.size()));
      if (step.kind == Step::Kind::kSleep) FUZZ_CHECK(step.ms >= 0 && step.ms <= 86400000);
      if (step.kind == Step::Kind::kEndStatus) FUZZ_CHECK(step.code >= 0 && step.code <= 16);
      if (step.kind == Step::Kind::kSend && !commit) FUZZ_CHECK(step.code == 0);
      if (step.kind == Step::Kind::kSend) {
        FUZZ_CHECK(step.fill >= 0 && step.fill <= (int64_t{64} << 20));
        FUZZ_CHECK(step.fill == 0 || step.text.empty());
      }
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  Scenario scenario;
  std::string err;
  if (!ParseScenario(text, &scenario, &err)) {
    FUZZ_CHECK(err.starts_with("line "));
    const size_t line = std::stoul(err.substr(5));
    FUZZ_CHECK(line >= 1 && line <= fuzz::Split(text, '\n').size());
    return 0;
  }
  FUZZ_CHECK(scenario.commit.size() == MethodLines(text, "commit"));
  FUZZ_CHECK(scenario.push.size() == MethodLines(text, "push"));
  CheckScripts(scenario.commit, true);
  CheckScripts(scenario.push, false);
  for (size_t call = 0; call < 3 && !scenario.commit.empty(); ++call) {
    const Script& s = ScriptForCall(scenario.commit, call);
    FUZZ_CHECK(&s == &scenario.commit[std::min(call, scenario.commit.size() - 1)]);
  }
  return 0;
}
