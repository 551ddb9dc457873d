// What the fuzz targets share: an invariant check that ends the run the way a crash does, so
// libFuzzer keeps the input, and small helpers to cut an input into parts.
#ifndef TESMOR_FUZZ_CHECK_H_
#define TESMOR_FUZZ_CHECK_H_

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

// Aborts with the broken invariant when `cond` is false.
#define FUZZ_CHECK(cond)                                                                   \
  do {                                                                                     \
    if (!(cond)) {                                                                         \
      std::fprintf(stderr, "%s:%d: invariant broken: %s\n", __FILE__, __LINE__, #cond);   \
      std::abort();                                                                        \
    }                                                                                      \
  } while (0)

namespace tesmor::fuzz {

inline std::string_view AsText(const uint8_t* data, size_t size) {
  return std::string_view(reinterpret_cast<const char*>(data), size);
}

// `text` cut at every `sep`; an empty text gives no parts.
inline std::vector<std::string> Split(std::string_view text, char sep) {
  std::vector<std::string> parts;
  if (text.empty()) return parts;
  for (;;) {
    size_t at = text.find(sep);
    parts.emplace_back(text.substr(0, at));
    if (at == std::string_view::npos) break;
    text.remove_prefix(at + 1);
  }
  return parts;
}

// `text` cut at the first `sep` into two parts; the second is empty when there is none.
inline std::pair<std::string_view, std::string_view> SplitOnce(std::string_view text, char sep) {
  size_t at = text.find(sep);
  if (at == std::string_view::npos) return {text, {}};
  return {text.substr(0, at), text.substr(at + 1)};
}

// A small deterministic generator for choices derived from the input (cut points, blanks).
struct Choices {
  uint64_t state;
  explicit Choices(std::string_view seed) : state(0x9e3779b97f4a7c15ULL ^ seed.size()) {
    for (unsigned char c : seed) state = (state ^ c) * 0x100000001b3ULL;
  }
  uint64_t Next() {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return state;
  }
  // A number from 0 to n - 1 (n > 0).
  size_t Below(size_t n) { return static_cast<size_t>(Next() % n); }
};

// Whether `s` is well-formed UTF-8 (RFC 3629: no overlong forms, surrogates or values past
// U+10FFFF). Written apart from the program's own check so each checks the other.
inline bool WellFormedUtf8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    const auto b = static_cast<unsigned char>(s[i]);
    size_t n;
    uint32_t cp;
    if (b < 0x80) {
      ++i;
      continue;
    } else if ((b & 0xe0) == 0xc0) {
      n = 1, cp = b & 0x1f;
    } else if ((b & 0xf0) == 0xe0) {
      n = 2, cp = b & 0x0f;
    } else if ((b & 0xf8) == 0xf0) {
      n = 3, cp = b & 0x07;
    } else {
      return false;
    }
    if (s.size() - i - 1 < n) return false;
    for (size_t k = 1; k <= n; ++k) {
      const auto c = static_cast<unsigned char>(s[i + k]);
      if ((c & 0xc0) != 0x80) return false;
      cp = (cp << 6) | (c & 0x3f);
    }
    static constexpr uint32_t kMin[] = {0, 0x80, 0x800, 0x10000};
    if (cp < kMin[n] || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return false;
    i += n + 1;
  }
  return true;
}

}  // namespace tesmor::fuzz

#endif  // TESMOR_FUZZ_CHECK_H_
