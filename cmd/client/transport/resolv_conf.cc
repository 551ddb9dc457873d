#include "cmd/client/transport/resolv_conf.h"

#include <netdb.h>

#include <algorithm>
#include <cstdlib>
#include <sstream>
#include <string>

#include "env.h"
#include "pkg/util/ip_address.h"
#include "pkg/util/read_file.h"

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

// The text after `keyword` when `line` starts with it and a space or tab, as glibc matches
// resolv.conf's keywords.
bool After(std::string_view line, std::string_view keyword, std::string_view* rest) {
  if (line.size() <= keyword.size() || line.substr(0, keyword.size()) != keyword ||
      (line[keyword.size()] != ' ' && line[keyword.size()] != '\t')) {
    return false;
  }
  *rest = line.substr(keyword.size());
  return true;
}

// Calls `each` with every line of `text`.
template <typename F>
void ForEachLine(std::string_view text, F each) {
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    each(text.substr(start, end - start));
    start = end + 1;
  }
}

// glibc takes at most this many nameservers (MAXNS).
constexpr size_t kMaxNameservers = 3;

}  // namespace

ResolverLimits ParseResolverLimits(std::string_view resolv_conf, const char* res_options) {
  ResolverLimits limits;
  ForEachLine(resolv_conf, [&](std::string_view line) {
    std::string_view words;
    if (After(line, "options", &words)) ApplyOptions(words, &limits);
  });
  if (res_options) ApplyOptions(res_options, &limits);
  return limits;
}

std::vector<std::string> ParseNameservers(std::string_view resolv_conf) {
  std::vector<std::string> out;
  ForEachLine(resolv_conf, [&](std::string_view line) {
    std::string_view rest;
    if (out.size() == kMaxNameservers || !After(line, "nameserver", &rest)) return;
    // The address is the first word; a comment may follow it without a space.
    const size_t begin = rest.find_first_not_of(" \t");
    if (begin == std::string_view::npos) return;
    rest = rest.substr(begin);
    const std::string_view address = rest.substr(0, rest.find_first_of(" \t;#\r"));
    const std::string_view numeric = address.substr(0, address.find('%'));
    if (numeric.size() != address.size() && numeric.find(':') == std::string_view::npos) {
      return;  // a zone belongs to an IPv6 address only
    }
    if (IsIpAddress(numeric)) out.emplace_back(address);
  });
  if (out.empty()) out.emplace_back("127.0.0.1");
  return out;
}

std::string NameserverList(const std::vector<std::string>& nameservers) {
  std::string out = nameservers.size() == 1 ? "nameserver " : "nameservers ";
  for (size_t i = 0; i < nameservers.size(); ++i) {
    if (i > 0) out += ", ";
    out += nameservers[i];
  }
  return out;
}

SystemResolver ReadSystemResolver() {
  std::string text, unread;
  ReadWholeFile("/etc/resolv.conf", &text, &unread);
  const std::string res_options = Env("RES_OPTIONS");
  return SystemResolver{ParseNameservers(text), ParseResolverLimits(text, res_options.c_str())};
}

std::string NoAnswerNote(int gai_rc, std::chrono::steady_clock::duration took,
                         const SystemResolver& resolver) {
  if (gai_rc != EAI_AGAIN || took < resolver.limits.timeout) return "";
  return " (no answer in time from " + NameserverList(resolver.nameservers) + ")";
}

}  // namespace tesmor
