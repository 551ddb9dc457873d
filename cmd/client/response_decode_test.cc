/*
 * Tests the two response decoders and the UTF-8 check with tables of raw messages, some serialized
 * by the protocol library and some spelled out byte by byte. The tables mix messages the
 * hand-written scan takes with ones that fall through to the library, and expect the same kind of
 * result from both paths.
 */
#include "cmd/client/response_decode.h"

#include <gtest/gtest.h>

#include "api/tesmor.pb.h"

namespace tesmor {
namespace {

// Copies the pieces into one string, so a result compares alike whether its text lies in the input
// or in owned.
std::string Joined(const DecodedResponse& r) {
  std::string s;
  for (const iovec& v : r.msg) s.append(static_cast<const char*>(v.iov_base), v.iov_len);
  return s;
}

std::string Commit(int32_t code, const std::string& msg) {
  CommitStreamResponse r;
  r.set_code(code);
  r.set_msg(msg);
  return r.SerializeAsString();
}

// In the repeated text case the scan takes "a", meets tag 0x12 again and gives up; the library
// then parses from the start and keeps "b". Literals such as "\x01" "a" are split because a hex
// escape would otherwise swallow the letter.
TEST(DecodeCommitResponse, Cases) {
  struct Case {
    std::string what, bytes;
    bool ok;
    int32_t code;
    std::string msg;
  } cases[] = {
      {"empty message", "", true, 0, ""},
      {"code and text", Commit(7, "x"), true, 7, "x"},
      {"negative code", Commit(-3, "neg"), true, -3, "neg"},
      {"text only", Commit(0, "step 1"), true, 0, "step 1"},
      {"multibyte text", Commit(100, "h\xc3\xa9 \xf0\x9f\x98\x80"), true, 100, "h\xc3\xa9 \xf0\x9f\x98\x80"},
      {"fields reversed", Commit(0, "") + "\x12\x01y" "\x08\x05", true, 5, "y"},
      {"unknown field skipped", Commit(2, "z") + "\x18\x09", true, 2, "z"},
      {"repeated text, last wins", "\x12\x01" "a" "\x12\x01" "b", true, 0, "b"},
      {"invalid UTF-8", "\x12\x02\xff\xfe", false, 0, ""},
      {"truncated text", "\x12\x05" "ab", false, 0, ""},
      {"truncated varint", "\x08\xff", false, 0, ""},
  };
  for (const auto& c : cases) {
    DecodedResponse r;
    bool ok = DecodeCommitResponse(c.bytes, &r);
    EXPECT_EQ(ok, c.ok) << c.what;
    // After a failure the contents of the result are not compared.
    if (!ok || !c.ok) continue;
    EXPECT_EQ(r.code, c.code) << c.what;
    EXPECT_EQ(Joined(r), c.msg) << c.what;
    EXPECT_EQ(r.msg_size, c.msg.size()) << c.what;
  }
}

TEST(DecodePushChunk, BytesAreCarriedUnchanged) {
  // The explicit length keeps the zero byte, where a plain C string would end.
  std::string raw("\xff\x00\xfe raw", 6);
  PushStreamResponse chunk;
  chunk.set_msg(raw);
  // Long enough that its length prefix takes three varint bytes.
  std::string big(70000, 'b');
  PushStreamResponse large;
  large.set_msg(big);
  struct Case {
    std::string what, bytes;
    bool ok;
    std::string msg;
  } cases[] = {
      {"not UTF-8", chunk.SerializeAsString(), true, raw},
      {"large", large.SerializeAsString(), true, big},
      {"empty", "", true, ""},
      {"unknown field skipped", chunk.SerializeAsString() + "\x10\x01", true, raw},
      {"truncated", "\x0a\x09" "abc", false, ""},
      {"msg number with another wire type is an unknown field", "\x0d\x01\x02\x03\x04", true, ""},
      {"stray end of group", "\x0c", false, ""},
  };
  for (const auto& c : cases) {
    DecodedResponse r;
    bool ok = DecodePushChunk(c.bytes, &r);
    EXPECT_EQ(ok, c.ok) << c.what;
    if (ok && c.ok) {
      EXPECT_EQ(Joined(r), c.msg) << c.what;
    }
  }
}

// Each text is checked whole and cut up, and the verdict must not depend on the cuts. The last
// case puts its bad byte right after one full eight-byte word, where the ASCII run hands over to
// the byte checks.
TEST(IsValidUtf8, AcrossPieces) {
  struct Case {
    std::string text;
    bool valid;
  } cases[] = {
      {"plain ascii text longer than eight", true},
      {"\xc3\xa9", true},
      {"\xe2\x82\xac", true},
      {"\xf0\x9f\x98\x80", true},
      {"\xf4\x8f\xbf\xbf", true},       // U+10FFFF
      {"\xef\xbf\xbe", true},           // a noncharacter is still valid
      {"\xc0\xaf", false},              // overlong
      {"\xe0\x80\xaf", false},          // overlong
      {"\xed\xa0\x80", false},          // surrogate
      {"\xf4\x90\x80\x80", false},      // above U+10FFFF
      {"\xf0\x9f\x98", false},          // truncated
      {"\x80", false},                  // lone continuation
      {"abcdefgh\xff", false},
  };
  for (const auto& c : cases) {
    // Cuts of 1 and 2 split multibyte characters between pieces, e.g. e2 82 | ac; 64 exceeds every
    // text here and leaves it in one piece.
    for (size_t cut : {1, 2, 64}) {
      std::vector<std::string> parts;
      for (size_t i = 0; i < c.text.size(); i += cut) parts.push_back(c.text.substr(i, cut));
      std::vector<iovec> pieces;
      // Addresses are taken only once parts is complete, since a growing vector may move its
      // strings.
      for (auto& p : parts) pieces.push_back({p.data(), p.size()});
      EXPECT_EQ(IsValidUtf8(pieces), c.valid) << c.text << " cut " << cut;
    }
  }
}

}  // namespace
}  // namespace tesmor
