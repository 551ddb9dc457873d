#include "cmd/client/transport/resolv_conf.h"

#include <algorithm>
#include <cstdlib>
#include <sstream>
#include <string>

namespace tesmor {
namespace {

// Applies the words of one "options" line (or of RES_OPTIONS) the way glibc does.
void ApplyOptions(std::string_view words, ResolverLimits* limits) {
  std::istringstream in{std::string(words)};
  std::string word;
  auto number = [](std::string_view text, int* out) {
    if (text.empty() || text.size() > 4 ||
        !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      return false;
    }
    *out = std::atoi(std::string(text).c_str());
    return true;
  };
  while (in >> word) {
    int n = 0;
    if (word.rfind("timeout:", 0) == 0 && number(std::string_view(word).substr(8), &n)) {
      limits->timeout = std::chrono::seconds(std::clamp(n, 1, 30));
    } else if (word.rfind("attempts:", 0) == 0 && number(std::string_view(word).substr(9), &n)) {
      limits->attempts = std::clamp(n, 1, 5);
    }
  }
}

}  // namespace

ResolverLimits ParseResolverLimits(std::string_view resolv_conf, const char* res_options) {
  ResolverLimits limits;
  size_t start = 0;
  while (start < resolv_conf.size()) {
    size_t end = resolv_conf.find('\n', start);
    if (end == std::string_view::npos) end = resolv_conf.size();
    std::string_view line = resolv_conf.substr(start, end - start);
    constexpr std::string_view kKeyword = "options";
    if (line.substr(0, kKeyword.size()) == kKeyword && line.size() > kKeyword.size() &&
        (line[kKeyword.size()] == ' ' || line[kKeyword.size()] == '\t')) {
      ApplyOptions(line.substr(kKeyword.size()), &limits);
    }
    start = end + 1;
  }
  if (res_options) ApplyOptions(res_options, &limits);
  return limits;
}

}  // namespace tesmor
