#include "pkg/util/pem.h"

#include <algorithm>

#include <openssl/evp.h>

#include "pkg/util/base64.h"
#include "pkg/util/text.h"

namespace tesmor {
namespace {

constexpr std::string_view kBegin = "-----BEGIN ";
constexpr std::string_view kEnd = "-----END ";
constexpr std::string_view kDashes = "-----";

// A line of the text without its line feed and without trailing blanks or carriage return,
// and where the next line starts.
struct Line {
  std::string_view text;
  size_t next;
};

Line LineAt(std::string_view s, size_t pos) {
  size_t nl = s.find('\n', pos);
  size_t end = nl == std::string_view::npos ? s.size() : nl;
  std::string_view text = s.substr(pos, end - pos);
  while (!text.empty() && (IsBlank(text.back()) || text.back() == '\r')) text.remove_suffix(1);
  return {text, nl == std::string_view::npos ? s.size() : nl + 1};
}

// Reads the rest of a block whose BEGIN line named `type`, from `pos` (the line after it).
// On success fills `block` and sets `after` to the line after the END line.
//
// A BEGIN line inside the block makes it not well formed at once: it is neither a header line
// nor base64. So a block that fails is read no further than the next BEGIN line, where the
// scan goes on, and each line is read at most twice however many blocks fail: a text of
// unclosed BEGIN lines would otherwise take time in the square of its length.
bool ReadBlock(std::string_view text, size_t pos, std::string_view type, PemBlock* block,
               size_t* after) {
  block->type.assign(type);
  block->headers.clear();
  while (pos < text.size()) {
    Line line = LineAt(text, pos);
    size_t colon = line.text.find(':');
    if (colon == std::string_view::npos) break;
    if (line.text.starts_with(kBegin)) return false;
    block->headers.emplace_back(Trim(line.text.substr(0, colon)),
                                Trim(line.text.substr(colon + 1)));
    pos = line.next;
  }
  std::string b64;
  for (;;) {
    if (pos >= text.size()) return false;  // no END line
    Line line = LineAt(text, pos);
    pos = line.next;
    if (line.text.starts_with(kBegin)) return false;
    if (line.text.starts_with(kEnd)) {
      std::string_view rest = line.text.substr(kEnd.size());
      if (rest.size() != type.size() + kDashes.size() || !rest.starts_with(type) ||
          !rest.ends_with(kDashes)) {
        return false;
      }
      break;
    }
    if (line.text.find(' ') == std::string_view::npos &&
        line.text.find('\t') == std::string_view::npos) {
      b64 += line.text;
    } else {
      for (char c : line.text) {
        if (!IsBlank(c)) b64 += c;
      }
    }
  }
  if (!DecodeBase64(b64, &block->bytes)) return false;
  *after = pos;
  return true;
}

}  // namespace

std::vector<PemBlock> ScanPem(std::string_view text) {
  std::vector<PemBlock> blocks;
  PemBlock block;
  size_t pos = 0;
  while (pos < text.size()) {
    Line line = LineAt(text, pos);
    pos = line.next;
    if (line.text.size() < kBegin.size() + kDashes.size() || !line.text.starts_with(kBegin) ||
        !line.text.ends_with(kDashes)) {
      continue;
    }
    std::string_view type = line.text.substr(
        kBegin.size(), line.text.size() - kBegin.size() - kDashes.size());
    size_t after;
    if (ReadBlock(text, pos, type, &block, &after)) {
      blocks.push_back(std::move(block));
      block = PemBlock();
      pos = after;
    }
  }
  return blocks;
}

size_t PemSize(std::string_view type, std::string_view bytes) {
  const size_t lines = (bytes.size() + 47) / 48;
  return 2 * (type.size() + kDashes.size() + 1) + kBegin.size() + kEnd.size() +
         (bytes.size() + 2) / 3 * 4 + lines;
}

void AppendPem(std::string_view type, std::string_view bytes, std::string* out) {
  out->append(kBegin).append(type).append(kDashes).append("\n");
  unsigned char line[65];
  for (size_t i = 0; i < bytes.size(); i += 48) {
    size_t n = std::min<size_t>(48, bytes.size() - i);
    int len = EVP_EncodeBlock(line, reinterpret_cast<const unsigned char*>(bytes.data() + i),
                              static_cast<int>(n));
    out->append(reinterpret_cast<const char*>(line), static_cast<size_t>(len)).append("\n");
  }
  out->append(kEnd).append(type).append(kDashes).append("\n");
}

std::string EncodePem(std::string_view type, std::string_view bytes) {
  std::string out;
  out.reserve(PemSize(type, bytes));
  AppendPem(type, bytes, &out);
  return out;
}

}  // namespace tesmor
