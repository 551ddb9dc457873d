#include "stand-in/scenario.h"

#include <array>
#include <cctype>
#include <charconv>
#include <optional>

namespace tesmor::standin {
namespace {

enum class Method { kNone, kCommit, kPush };

constexpr int64_t kMaxSleepMs = 24LL * 3600 * 1000;
constexpr int64_t kMaxSendBytes = 64LL << 20;

// gRPC status code names in lower case without underscores, indexed by code.
constexpr std::array<std::string_view, 17> kCodeNames = {
    "ok", "canceled", "unknown", "invalidargument", "deadlineexceeded", "notfound", "alreadyexists",
    "permissiondenied", "resourceexhausted", "failedprecondition", "aborted", "outofrange",
    "unimplemented", "internal", "unavailable", "dataloss", "unauthenticated",
};

template <class T>
std::optional<T> ParseNumber(std::string_view word) {
  T value{};
  const char* end = word.data() + word.size();
  auto [ptr, ec] = std::from_chars(word.data(), end, value);
  if (word.empty() || ec != std::errc() || ptr != end) return std::nullopt;
  return value;
}

// Splits off the first space-separated word; `rest` is what follows the single space.
std::string_view TakeWord(std::string_view* line) {
  size_t space = line->find(' ');
  std::string_view word = line->substr(0, space);
  *line = space == std::string_view::npos ? std::string_view() : line->substr(space + 1);
  return word;
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Parses one script line (without its line feed) into `step`; false with `err` on error.
bool ParseStep(std::string_view line, Method method, Step* step, std::string* err) {
  std::string_view rest = line;
  std::string_view keyword = TakeWord(&rest);
  if (keyword == "send") {
    step->kind = Step::Kind::kSend;
    if (method == Method::kCommit) {
      auto code = ParseNumber<int32_t>(TakeWord(&rest));
      if (!code) {
        *err = "send needs a numeric code in a commit script";
        return false;
      }
      step->code = *code;
    }
    return Unescape(rest, &step->text, err);
  }
  if (keyword == "sendn") {
    step->kind = Step::Kind::kSend;
    auto n = ParseNumber<int64_t>(TakeWord(&rest));
    if (!n || *n < 0 || *n > kMaxSendBytes) {
      *err = "sendn needs a byte count from 0 to " + std::to_string(kMaxSendBytes);
      return false;
    }
    step->fill = *n;
    if (rest.empty()) return true;
    auto code = ParseNumber<int32_t>(TakeWord(&rest));
    if (method != Method::kCommit || !code || !rest.empty()) {
      *err = method == Method::kCommit ? "sendn: bad code" : "sendn: push responses have no code";
      return false;
    }
    step->code = *code;
    return true;
  }
  if (keyword == "sleep") {
    auto ms = ParseNumber<int64_t>(rest);
    if (!ms || *ms < 0 || *ms > kMaxSleepMs) {
      *err = "sleep needs milliseconds from 0 to " + std::to_string(kMaxSleepMs);
      return false;
    }
    step->kind = Step::Kind::kSleep;
    step->ms = *ms;
    return true;
  }
  if (keyword == "end") {
    std::string_view how = TakeWord(&rest);
    if (how == "status") {
      int code = 0;
      if (!ParseStatusCode(TakeWord(&rest), &code)) {
        *err = "end status needs a status code (0-16 or a name such as Unavailable)";
        return false;
      }
      step->kind = Step::Kind::kEndStatus;
      step->code = code;
      return Unescape(rest, &step->text, err);
    }
    if (rest.empty() && (how == "ok" || how == "cancel" || how == "exit")) {
      step->kind = how == "ok"       ? Step::Kind::kEndOk
                   : how == "cancel" ? Step::Kind::kEndCancel
                                     : Step::Kind::kEndExit;
      return true;
    }
    *err = "end must be followed by ok, status CODE DESC, cancel or exit";
    return false;
  }
  *err = "unknown keyword \"" + std::string(keyword) + "\"";
  return false;
}

bool IsEnd(const Step& step) {
  return step.kind != Step::Kind::kSend && step.kind != Step::Kind::kSleep;
}

void CloseScript(Script* script) {
  if (script != nullptr && (script->steps.empty() || !IsEnd(script->steps.back()))) {
    script->steps.push_back(Step{});
  }
}

}  // namespace

bool Unescape(std::string_view text, std::string* out, std::string* err) {
  out->clear();
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\\') {
      out->push_back(text[i]);
      continue;
    }
    if (++i == text.size()) {
      *err = "backslash at the end of the line";
      return false;
    }
    switch (text[i]) {
      case 'n': out->push_back('\n'); break;
      case 'r': out->push_back('\r'); break;
      case 't': out->push_back('\t'); break;
      case '\\': out->push_back('\\'); break;
      case 'x': {
        int hi = i + 1 < text.size() ? HexDigit(text[i + 1]) : -1;
        int lo = i + 2 < text.size() ? HexDigit(text[i + 2]) : -1;
        if (hi < 0 || lo < 0) {
          *err = "\\x needs two hex digits";
          return false;
        }
        out->push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        break;
      }
      default:
        *err = std::string("unknown escape \\") + text[i];
        return false;
    }
  }
  return true;
}

bool ParseStatusCode(std::string_view word, int* code) {
  if (auto n = ParseNumber<int>(word)) {
    if (*n < 0 || *n >= static_cast<int>(kCodeNames.size())) return false;
    *code = *n;
    return true;
  }
  std::string folded;
  for (char c : word) {
    if (c != '_') folded.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  }
  if (folded == "cancelled") folded = "canceled";
  for (size_t i = 0; i < kCodeNames.size(); ++i) {
    if (!folded.empty() && folded == kCodeNames[i]) {
      *code = static_cast<int>(i);
      return true;
    }
  }
  return false;
}

bool ParseScenario(std::string_view text, Scenario* out, std::string* err) {
  *out = Scenario{};
  Script* current = nullptr;
  Method method = Method::kNone;
  int line_number = 0;
  while (!text.empty()) {
    ++line_number;
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);

    size_t first = line.find_first_not_of(" \t");
    if (first == std::string_view::npos || line[first] == '#') continue;
    line.remove_prefix(first);

    auto fail = [&](const std::string& what) {
      *err = "line " + std::to_string(line_number) + ": " + what;
      return false;
    };
    if (line == "commit" || line == "push") {
      CloseScript(current);
      method = line == "commit" ? Method::kCommit : Method::kPush;
      auto& scripts = method == Method::kCommit ? out->commit : out->push;
      current = &scripts.emplace_back();
      continue;
    }
    if (current == nullptr) return fail("a step before any \"commit\" or \"push\" line");
    if (!current->steps.empty() && IsEnd(current->steps.back())) {
      return fail("a step after the script's end");
    }
    Step step;
    std::string what;
    if (!ParseStep(line, method, &step, &what)) return fail(what);
    current->steps.push_back(std::move(step));
  }
  CloseScript(current);
  return true;
}

std::string SendText(const Step& step) {
  std::string text;
  text.reserve(step.text.size() + static_cast<size_t>(step.fill));
  text.append(step.text).append(static_cast<size_t>(step.fill), 'x');
  return text;
}

const Script& ScriptForCall(const std::vector<Script>& scripts, size_t index) {
  return scripts[index < scripts.size() ? index : scripts.size() - 1];
}

}  // namespace tesmor::standin
