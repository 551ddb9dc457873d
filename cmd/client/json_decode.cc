/*
 * Validates JSON text and decodes its string literals in two separate steps. ScanJson runs a
 * Scanner over the whole text and records the kind of the top-level value and, if that is an
 * object, its direct members; deeper values are checked but not recorded. Strings are recorded
 * still escaped, and UnquoteJson later turns such a body into UTF-8. It relies on the scanner
 * having accepted the escapes, so it must not be given unscanned text.
 */
#include "cmd/client/json_decode.h"

#include <cstdint>
#include <cstdio>

#include "pkg/util/text.h"

namespace tesmor {
namespace {

constexpr char kUnexpectedEnd[] = "unexpected end of JSON input";
constexpr char kReplacement[] = "\xEF\xBF\xBD";  // U+FFFD in UTF-8

bool IsDigit(unsigned char c) { return c >= '0' && c <= '9'; }

// A byte as it appears in an error message: 'x', '\n', '\'' or '\xef'.
std::string QuoteByte(unsigned char c) {
  switch (c) {
    case '\'': return "'\\''";
    case '\\': return "'\\\\'";
    case '\n': return "'\\n'";
    case '\r': return "'\\r'";
    case '\t': return "'\\t'";
    default: break;
  }
  if (c >= 0x20 && c < 0x7f) return std::string("'") + static_cast<char>(c) + "'";
  // The longest result, such as '\xef', takes six characters and the terminating zero.
  char buf[8];
  std::snprintf(buf, sizeof buf, "'\\x%02x'", c);
  return buf;
}

// Validates in one forward pass with an explicit stack of open containers, so deeply
// nested input costs heap, not call depth.
class Scanner {
 public:
  Scanner(std::string_view text, JsonDocument* doc) : s_(text), doc_(doc) {}

  bool Run(std::string* err);

 private:
  // kValue expects a value next, kAfterValue expects whatever may follow one, and kDone ends the
  // loop in Run.
  enum class State { kValue, kAfterValue, kDone };

  bool AtEnd() const { return pos_ >= s_.size(); }
  // The cast keeps bytes from 0x80 up positive; as signed characters they would fall under the
  // control character test in String. The position must be inside the text.
  unsigned char Peek() const { return static_cast<unsigned char>(s_[pos_]); }
  void SkipSpace() {
    while (!AtEnd() && (Peek() == ' ' || Peek() == '\t' || Peek() == '\n' || Peek() == '\r')) {
      ++pos_;
    }
  }
  // True only directly inside a top-level object, not in a top-level array or anything nested.
  bool InTopObject() const { return stack_.size() == 1 && stack_[0] == '{'; }

  bool End() {
    err_ = kUnexpectedEnd;
    return false;
  }
  // Quotes the byte at the current position, so callers rule out the end of the text first.
  bool Invalid(std::string_view context) {
    err_ = "invalid character " + QuoteByte(Peek()) + " ";
    err_ += context;
    return false;
  }

  bool Value();       // a scalar, or the opening of a container
  bool AfterValue();  // a comma, a closing bracket or the end of the text
  bool Key();         // a member's key and its colon
  bool String(std::string_view* body);  // from the opening quote
  bool Number();
  bool Literal(std::string_view word);
  void Record(JsonKind kind, std::string_view body = {});

  std::string_view s_;
  JsonDocument* doc_;
  size_t pos_ = 0;
  State state_ = State::kValue;
  std::string stack_;     // '{' or '[' per open container, innermost last
  std::string_view key_;  // key of the top-level member whose value comes next
  std::string err_;
};

// For {"a":1}, Value opens the object and reads the key, Value reads 1, AfterValue takes the
// brace, and a second AfterValue finds the stack empty and the text finished.
bool Scanner::Run(std::string* err) {
  while (state_ != State::kDone) {
    SkipSpace();
    const bool ok = state_ == State::kValue ? Value() : AfterValue();
    if (!ok) {
      *err = err_;
      return false;
    }
  }
  return true;
}

// The stack depth decides where a value goes: none open means the document itself, one open object
// means a member, and anything else is dropped. Repeated keys each add a member, in text order.
// Literals and numbers are recorded before they are checked, so the document is meaningful only
// when the scan succeeds.
void Scanner::Record(JsonKind kind, std::string_view body) {
  if (stack_.empty()) {
    doc_->kind = kind;
  } else if (InTopObject()) {
    doc_->members.push_back(JsonMember{key_, kind, body});
  }
}

bool Scanner::Value() {
  if (AtEnd()) return End();
  const unsigned char c = Peek();
  // Set in advance for scalars and empty containers; a container with contents switches it back
  // below.
  state_ = State::kAfterValue;
  switch (c) {
    case '{':
    case '[': {
      // Must come before the push, since Record would otherwise see the new container as its own
      // parent.
      Record(c == '{' ? JsonKind::kObject : JsonKind::kArray);
      stack_.push_back(static_cast<char>(c));
      ++pos_;
      SkipSpace();
      if (AtEnd()) return End();
      if (Peek() == (c == '{' ? '}' : ']')) {
        ++pos_;
        stack_.pop_back();
        return true;
      }
      state_ = State::kValue;
      // An object reads its first key at once, so the next Value call starts at the member's
      // value.
      return c == '{' ? Key() : true;
    }
    case '"': {
      std::string_view body;
      if (!String(&body)) return false;
      Record(JsonKind::kString, body);
      return true;
    }
    case 't':
      Record(JsonKind::kBoolean);
      return Literal("true");
    case 'f':
      Record(JsonKind::kBoolean);
      return Literal("false");
    case 'n':
      Record(JsonKind::kNull);
      return Literal("null");
    default:
      if (c == '-' || IsDigit(c)) {
        Record(JsonKind::kNumber);
        return Number();
      }
      return Invalid("looking for beginning of value");
  }
}

bool Scanner::AfterValue() {
  if (stack_.empty()) {
    if (!AtEnd()) return Invalid("after top-level value");
    state_ = State::kDone;
    return true;
  }
  if (AtEnd()) return End();
  const bool object = stack_.back() == '{';
  const unsigned char c = Peek();
  if (c == ',') {
    ++pos_;
    state_ = State::kValue;
    // A comma demands another element or key, so the trailing commas in [1,] and {"a":1,} are
    // rejected.
    if (!object) return true;
    SkipSpace();
    return Key();
  }
  if (c == (object ? '}' : ']')) {
    ++pos_;
    stack_.pop_back();
    return true;
  }
  return Invalid(object ? "after object key:value pair" : "after array element");
}

bool Scanner::Key() {
  if (AtEnd()) return End();
  if (Peek() != '"') return Invalid("looking for beginning of object key string");
  std::string_view body;
  if (!String(&body)) return false;
  SkipSpace();
  if (AtEnd()) return End();
  if (Peek() != ':') return Invalid("after object key");
  ++pos_;
  // Keys of nested objects are checked but must not replace the top-level key.
  if (InTopObject()) key_ = body;
  return true;
}

// The body excludes both quotes and keeps its escapes. Bytes from 0x80 up pass unchecked here;
// UnquoteJson deals with malformed UTF-8.
bool Scanner::String(std::string_view* body) {
  const size_t start = ++pos_;
  for (;;) {
    if (AtEnd()) return End();
    unsigned char c = Peek();
    if (c == '"') {
      *body = s_.substr(start, pos_ - start);
      ++pos_;
      return true;
    }
    if (c < 0x20) return Invalid("in string literal");
    ++pos_;
    // After a backslash the next byte is examined as an escape, so \" does not end the string.
    if (c != '\\') continue;
    if (AtEnd()) return End();
    c = Peek();
    if (c == 'u') {
      ++pos_;
      for (int k = 0; k < 4; ++k) {
        if (AtEnd()) return End();
        if (HexValue(static_cast<char>(Peek())) < 0) {
          return Invalid("in \\u hexadecimal character escape");
        }
        ++pos_;
      }
      continue;
    }
    if (std::string_view("\"\\/bfnrt").find(static_cast<char>(c)) == std::string_view::npos) {
      return Invalid("in string escape code");
    }
    ++pos_;
  }
}

// Value has already seen a minus sign or a digit, so the first Peek is within the text. "-", "1."
// and "1e" report an unexpected end, while "1.x" reports an invalid character.
bool Scanner::Number() {
  if (Peek() == '-') {
    ++pos_;
    if (AtEnd()) return End();
    if (!IsDigit(Peek())) return Invalid("in numeric literal");
  }
  // A leading zero stands alone; a digit after it is left for the caller to reject.
  if (Peek() == '0') {
    ++pos_;
  } else {
    while (!AtEnd() && IsDigit(Peek())) ++pos_;
  }
  if (!AtEnd() && Peek() == '.') {
    ++pos_;
    if (AtEnd()) return End();
    if (!IsDigit(Peek())) return Invalid("after decimal point in numeric literal");
    while (!AtEnd() && IsDigit(Peek())) ++pos_;
  }
  if (!AtEnd() && (Peek() == 'e' || Peek() == 'E')) {
    ++pos_;
    if (AtEnd()) return End();
    if (Peek() == '+' || Peek() == '-') {
      ++pos_;
      if (AtEnd()) return End();
    }
    if (!IsDigit(Peek())) return Invalid("in exponent of numeric literal");
    while (!AtEnd() && IsDigit(Peek())) ++pos_;
  }
  return true;
}

// "nulx" fails with "invalid character 'x' in literal null (expecting 'l')". Extra letters after a
// complete word are left for AfterValue to reject.
bool Scanner::Literal(std::string_view word) {
  ++pos_;  // the first letter chose the literal
  for (size_t k = 1; k < word.size(); ++k) {
    if (AtEnd()) return End();
    if (Peek() != static_cast<unsigned char>(word[k])) {
      std::string context = "in literal ";
      context += word;
      context += " (expecting '";
      context += word[k];
      context += "')";
      return Invalid(context);
    }
    ++pos_;
  }
  return true;
}

// Length of the valid UTF-8 sequence that starts at s[i], or 0 when s[i] begins none
// (a stray continuation byte, an overlong form, a surrogate, a value past U+10FFFF, or a
// sequence cut short).
size_t Utf8SequenceLength(std::string_view s, size_t i) {
  auto at = [&](size_t k) -> unsigned { return static_cast<unsigned char>(s[k]); };
  auto in = [&](size_t k, unsigned lo, unsigned hi) {
    // The bounds test makes a sequence cut off by the end of the text count as invalid.
    return k < s.size() && at(k) >= lo && at(k) <= hi;
  };
  const unsigned c = at(i);
  if (c < 0x80) return 1;
  // 0xC0 and 0xC1 are left out because they could only start overlong forms.
  if (c >= 0xC2 && c <= 0xDF) return in(i + 1, 0x80, 0xBF) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    // The second byte has a narrower range after two lead bytes: 0xE0 needs at least 0xA0 to avoid
    // overlong forms, and 0xED at most 0x9F to avoid surrogates.
    const unsigned lo = c == 0xE0 ? 0xA0 : 0x80;
    const unsigned hi = c == 0xED ? 0x9F : 0xBF;
    return in(i + 1, lo, hi) && in(i + 2, 0x80, 0xBF) ? 3 : 0;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    // Likewise, 0xF0 needs at least 0x90 to avoid overlong forms, and 0xF4 at most 0x8F to stay
    // within U+10FFFF.
    const unsigned lo = c == 0xF0 ? 0x90 : 0x80;
    const unsigned hi = c == 0xF4 ? 0x8F : 0xBF;
    return in(i + 1, lo, hi) && in(i + 2, 0x80, 0xBF) && in(i + 3, 0x80, 0xBF) ? 4 : 0;
  }
  return 0;
}

// Each continuation byte carries six bits: U+00E9 becomes C3 A9, from 0xC0 | 3 and 0x80 | 0x29.
// Callers replace surrogates beforehand, as they are not checked here.
void AppendUtf8(std::string* out, uint32_t r) {
  if (r < 0x80) {
    out->push_back(static_cast<char>(r));
  } else if (r < 0x800) {
    out->push_back(static_cast<char>(0xC0 | (r >> 6)));
    out->push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else if (r < 0x10000) {
    out->push_back(static_cast<char>(0xE0 | (r >> 12)));
    out->push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else {
    out->push_back(static_cast<char>(0xF0 | (r >> 18)));
    out->push_back(static_cast<char>(0x80 | ((r >> 12) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (r & 0x3F)));
  }
}

// The code unit of the "\uXXXX" escape at body[i], or -1 when there is none there.
int32_t EscapedUnit(std::string_view body, size_t i) {
  // Six bytes are needed: the backslash, the u and four digits. The digits are not checked again,
  // as the scanner has accepted them.
  if (i + 6 > body.size() || body[i] != '\\' || body[i + 1] != 'u') return -1;
  int32_t unit = 0;
  for (size_t k = i + 2; k < i + 6; ++k) {
    unit = unit * 16 + HexValue(body[k]);
  }
  return unit;
}

}  // namespace

const char* JsonKindName(JsonKind kind) {
  switch (kind) {
    case JsonKind::kNull: return "null";
    case JsonKind::kBoolean: return "boolean";
    case JsonKind::kNumber: return "number";
    case JsonKind::kString: return "string";
    case JsonKind::kArray: return "array";
    case JsonKind::kObject: return "object";
  }
  // Reached only when the value matches none of the enumerators.
  return "value";
}

// Clearing the document first keeps members of an earlier scan from mixing with the new ones.
bool ScanJson(std::string_view text, JsonDocument* doc, std::string* err) {
  *doc = JsonDocument{};
  return Scanner(text, doc).Run(err);
}

std::string UnquoteJson(std::string_view body) {
  std::string out;
  // Only a first estimate: a malformed byte grows to the three bytes of the replacement character.
  out.reserve(body.size());
  size_t i = 0;
  while (i < body.size()) {
    const unsigned char c = static_cast<unsigned char>(body[i]);
    if (c != '\\') {
      const size_t n = Utf8SequenceLength(body, i);
      if (n == 0) {
        // Only one byte is skipped, so E2 82 41 gives two replacement characters and then "A".
        out += kReplacement;
        ++i;
      } else {
        out.append(body.substr(i, n));
        i += n;
      }
      continue;
    }
    // The scanner never accepts a string ending in a lone backslash, so a byte follows.
    const char e = body[i + 1];
    if (e != 'u') {
      switch (e) {
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        default: out += e; break;  // '"', '\\' or '/'
      }
      i += 2;
      continue;
    }
    uint32_t r = static_cast<uint32_t>(EscapedUnit(body, i));
    i += 6;
    if (r >= 0xD800 && r <= 0xDFFF) {
      // A high surrogate pairs only with a low one right after it; anything else stands
      // alone and is replaced. A second high surrogate is then read on its own.
      const int32_t low = r <= 0xDBFF ? EscapedUnit(body, i) : -1;
      if (low >= 0xDC00 && low <= 0xDFFF) {
        r = 0x10000 + ((r - 0xD800) << 10) + (static_cast<uint32_t>(low) - 0xDC00);
        i += 6;
      } else {
        r = 0xFFFD;
      }
    }
    AppendUtf8(&out, r);
  }
  return out;
}

}  // namespace tesmor
