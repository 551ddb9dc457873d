#include "cmd/client/params.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace tesmor {
namespace {

constexpr char kEnd[] = "unexpected end of JSON input";

// `n` replacement characters, U+FFFD.
std::string Fffd(int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s += "\xEF\xBF\xBD";
  return s;
}

std::vector<std::string> Fields(const Params& p) {
  return {p.ContainerId, p.Image, p.Username, p.Password};
}

// An object whose only member is "image" holding a string with the raw body `body`.
std::string Image(const std::string& body) { return "{\"image\":\"" + body + "\"}"; }

TEST(DecodeParams, Cases) {
  struct Case {
    std::string text;
    std::string err;  // empty when decoding succeeds
    Params want = {};  // ContainerId, Image, Username, Password
  } cases[] = {
      // Text that ends before a value is complete.
      {"", kEnd},
      {" \t\r\n", kEnd},
      {"{", kEnd},
      {"{\"image\"", kEnd},
      {"{\"image\":\"a\",", kEnd},
      {"[1,", kEnd},
      {"\"abc", kEnd},
      {"\"\\u12", kEnd},
      {"nul", kEnd},
      {"-", kEnd},
      {"1.", kEnd},
      {"1e+", kEnd},
      {std::string(1000000, '['), kEnd},

      // Malformed text, one case per place a bad byte can be met.
      {"x", "invalid character 'x' looking for beginning of value"},
      {"\xEF\xBB\xBF{}", "invalid character '\\xef' looking for beginning of value"},
      {"[1,]", "invalid character ']' looking for beginning of value"},
      {"{'a':1}", "invalid character '\\'' looking for beginning of object key string"},
      {"{\"a\":1,}", "invalid character '}' looking for beginning of object key string"},
      {"{\"a\" 1}", "invalid character '1' after object key"},
      {"{\"a\":1 \"b\":2}", "invalid character '\"' after object key:value pair"},
      {"[1 2]", "invalid character '2' after array element"},
      {"{} x", "invalid character 'x' after top-level value"},
      {"null\n\x01", "invalid character '\\x01' after top-level value"},
      {"01", "invalid character '1' after top-level value"},
      {"\"a\tb\"", "invalid character '\\t' in string literal"},
      {"\"\x1f\"", "invalid character '\\x1f' in string literal"},
      {"\"\\x\"", "invalid character 'x' in string escape code"},
      {"\"\\u12g4\"", "invalid character 'g' in \\u hexadecimal character escape"},
      {"-a", "invalid character 'a' in numeric literal"},
      {"1.e3", "invalid character 'e' after decimal point in numeric literal"},
      {"1e+x", "invalid character 'x' in exponent of numeric literal"},
      {"nulL", "invalid character 'L' in literal null (expecting 'l')"},
      // The whole text is checked before any field is taken from it.
      {"{\"image\":\"a\",\"b\":[}", "invalid character '}' looking for beginning of value"},

      // Only an object or null fills the record.
      {"null", "", {}},
      {" {} ", "", {}},
      {"[]", "cannot unmarshal array into value of type Params"},
      {"\"x\"", "cannot unmarshal string into value of type Params"},
      {"1", "cannot unmarshal number into value of type Params"},
      {"false", "cannot unmarshal boolean into value of type Params"},
      {std::string(100000, '[') + std::string(100000, ']'),
       "cannot unmarshal array into value of type Params"},
      {"{\"containerId\":\"c\",\"image\":\"i\",\"username\":\"u\",\"password\":\"p\"}", "",
       {"c", "i", "u", "p"}},

      // A matched key holds a string or null; other keys hold anything.
      {"{\"image\":1}", "cannot unmarshal number into field \"image\" of type string"},
      {"{\"IMAGE\":true}", "cannot unmarshal boolean into field \"image\" of type string"},
      {"{\"username\":[\"u\"]}", "cannot unmarshal array into field \"username\" of type string"},
      {"{\"password\":{}}", "cannot unmarshal object into field \"password\" of type string"},
      {"{\"tag\":1,\"x\":{\"image\":5},\"y\":[{\"image\":6}],\"image\":\"i\"}", "",
       {"", "i", "", ""}},
      {"{\"image\":\"a\",\"image\":null}", "", {"", "a", "", ""}},
      {"{\"image\":null,\"image\":\"b\"}", "", {"", "b", "", ""}},

      // Keys: exact, else simple case folding; escapes are resolved before matching.
      {"{\"IMAGE\":\"x\",\"ContainerID\":\"c\"}", "", {"c", "x", "", ""}},
      {"{\"image\":\"a\",\"Image\":\"b\"}", "", {"", "b", "", ""}},
      {"{\"Image\":\"a\",\"image\":\"b\"}", "", {"", "b", "", ""}},
      {"{\"u\xC5\xBF" "ername\":\"u\",\"pa\\u017fsword\":\"p\"}", "", {"", "", "u", "p"}},
      {"{\"im\\u0061ge\":\"x\"}", "", {"", "x", "", ""}},
      // U+0130 and U+0131 fold to i only under full or Turkic folding, not simple folding.
      {"{\"\xC4\xB0mage\":\"x\",\"\xC4\xB1mage\":\"y\",\"imag\":\"z\",\"image \":\"w\"}", "", {}},
      {"{\"im\xFFge\":\"x\"}", "", {}},

      // Escapes and UTF-8 repair in values.
      {Image("\\\"\\\\\\/\\b\\f\\n\\r\\t\\u0041\\u00e9\\u20AC"), "",
       {"", "\"\\/\b\f\n\r\tA\xC3\xA9\xE2\x82\xAC", "", ""}},
      {Image("a\\u0000b"), "", {"", std::string("a\0b", 3), "", ""}},
      {Image("\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\x7F"), "",
       {"", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\x7F", "", ""}},
      {Image("\\ud83d\\ude00"), "", {"", "\xF0\x9F\x98\x80", "", ""}},
      {Image("\\uD800"), "", {"", Fffd(1), "", ""}},
      {Image("\\udc00\\ud83d"), "", {"", Fffd(2), "", ""}},
      {Image("\\ud800\\ud83d\\ude00"), "", {"", Fffd(1) + "\xF0\x9F\x98\x80", "", ""}},
      {Image("\\ud800\\u0041\\ud800x"), "", {"", Fffd(1) + "A" + Fffd(1) + "x", "", ""}},
      {Image("\xF0\x9F\x98"), "", {"", Fffd(3), "", ""}},
      {Image("\xF0\x9F\x98" "A"), "", {"", Fffd(3) + "A", "", ""}},
      {Image("\xC0\xAF"), "", {"", Fffd(2), "", ""}},
      {Image("\xE0\x9F\xBF" "\xF0\x8F\xBF\xBF"), "", {"", Fffd(7), "", ""}},
      {Image("\xED\xA0\x80"), "", {"", Fffd(3), "", ""}},
      {Image("\xF4\x90\x80\x80"), "", {"", Fffd(4), "", ""}},
      {Image("\x80\xFF" "a"), "", {"", Fffd(2) + "a", "", ""}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 80));
    const Params sentinel{"was", "set", "before", "decoding"};
    Params got = sentinel;
    std::string err;
    const bool ok = DecodeParams(c.text, &got, &err);
    EXPECT_EQ(ok, c.err.empty());
    EXPECT_EQ(err, c.err);
    // A failed decoding leaves the record as it was.
    EXPECT_EQ(Fields(got), Fields(ok ? c.want : sentinel));
  }
}

std::string ReadAll(const std::filesystem::path& path) {
  std::ifstream f(path, std::ios::binary);
  std::ostringstream s;
  s << f.rdbuf();
  return s.str();
}

// Every y_ file is valid JSON (a valid non-object still gets the type error), every n_ file
// is not, and i_ files decode or fail cleanly, except that byte-order marks and UTF-16 fail.
TEST(DecodeParams, ConformanceCorpus) {
  const std::filesystem::path dir = TESMOR_JSON_CORPUS;
  ASSERT_TRUE(std::filesystem::is_directory(dir)) << "no corpus at " << dir;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    const std::string name = entry.path().filename().string();
    SCOPED_TRACE(name);
    Params got;
    std::string err;
    const bool ok = DecodeParams(ReadAll(entry.path()), &got, &err);
    const bool type_error = !ok && err.starts_with("cannot unmarshal ");
    switch (name[0]) {
      case 'y':
        EXPECT_TRUE(ok || type_error) << err;
        break;
      case 'n':
        EXPECT_FALSE(ok || type_error) << err;
        break;
      default:
        if (name.find("BOM") != std::string::npos || name.find("utf16") != std::string::npos ||
            name.find("UTF-16") != std::string::npos) {
          EXPECT_FALSE(ok || type_error) << err;
        }
        break;
    }
  }
}

}  // namespace
}  // namespace tesmor
