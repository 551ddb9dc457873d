// The parameter decoder, on the text as -param or PARAMS gives it. Checks that a rejected text
// leaves the record untouched with a reason, that every decoded field is well-formed UTF-8,
// and that an accepted text decodes to the same record with its white space taken out or
// with white space put between all of its tokens.
#include "cmd/client/params.h"
#include "fuzz/check.h"

namespace tesmor {
namespace {

bool Same(const Params& a, const Params& b) {
  return a.ContainerId == b.ContainerId && a.Image == b.Image && a.Username == b.Username &&
         a.Password == b.Password;
}

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

bool IsPunct(char c) {
  return c == '{' || c == '}' || c == '[' || c == ']' || c == ':' || c == ',';
}

// The tokens of a text the decoder accepted: strings (quotes and escapes kept), punctuation,
// and the runs that are numbers or literals.
std::vector<std::string_view> Tokens(std::string_view text) {
  std::vector<std::string_view> tokens;
  size_t i = 0;
  while (i < text.size()) {
    const size_t start = i;
    if (IsBlank(text[i])) {
      ++i;
      continue;
    }
    if (text[i] == '"') {
      for (++i; i < text.size() && text[i] != '"'; ++i) {
        if (text[i] == '\\') ++i;
      }
      ++i;  // the closing quote
    } else if (IsPunct(text[i])) {
      ++i;
    } else {
      while (i < text.size() && !IsBlank(text[i]) && !IsPunct(text[i]) && text[i] != '"') ++i;
    }
    FUZZ_CHECK(i <= text.size());
    tokens.push_back(text.substr(start, i - start));
  }
  return tokens;
}

}  // namespace
}  // namespace tesmor

using namespace tesmor;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = fuzz::AsText(data, size);
  const Params untouched{"container", "image", "user", "password"};
  Params params = untouched;
  std::string err;
  if (!DecodeParams(text, &params, &err)) {
    FUZZ_CHECK(!err.empty());
    FUZZ_CHECK(Same(params, untouched));
    return 0;
  }
  for (const std::string* field :
       {&params.ContainerId, &params.Image, &params.Username, &params.Password}) {
    FUZZ_CHECK(fuzz::WellFormedUtf8(*field));
  }

  const std::vector<std::string_view> tokens = Tokens(text);
  FUZZ_CHECK(!tokens.empty());
  std::string compact, spaced;
  fuzz::Choices choices(text);
  static constexpr char kBlanks[] = {' ', '\t', '\n', '\r'};
  for (std::string_view token : tokens) {
    compact += token;
    spaced += kBlanks[choices.Below(4)];
    spaced += token;
  }
  spaced += kBlanks[choices.Below(4)];
  for (const std::string& variant : {compact, spaced}) {
    Params again;
    std::string again_err;
    FUZZ_CHECK(DecodeParams(variant, &again, &again_err));
    FUZZ_CHECK(Same(again, params));
  }
  return 0;
}
