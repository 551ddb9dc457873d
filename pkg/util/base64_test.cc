/*
 * Checks encoder and decoder against fixed pairs, then malformed input, then the credential built
 * on the encoder.
 */
#include "pkg/util/base64.h"

#include <gtest/gtest.h>

namespace tesmor {
namespace {

// RFC 4648's test vectors both ways, and a byte above 0x7f.
TEST(Base64, EncodesAndDecodesTheStandardAlphabet) {
  struct Case {
    std::string plain, encoded;
  } cases[] = {
      {"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},          {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
      {"p w\xff?", "cCB3/z8="},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(EncodeBase64(c.plain), c.encoded) << c.plain;
    std::string decoded;
    EXPECT_TRUE(DecodeBase64(c.encoded, &decoded)) << c.encoded;
    EXPECT_EQ(decoded, c.plain) << c.encoded;
  }
}

TEST(Base64, RefusesWhatIsNotPaddedStandardBase64) {
  // The first two fail on length. "Zg=a" counts two from its '=' but does not end in one; "Z==="
  // and "=Zm9" count 3 and 4, above the limit of 2.
  for (const char* text : {"Zg", "Zg=", "Zg=a", "Z===", "Zm9v!A==", "Zm 9", "Zm-_", "=Zm9"}) {
    std::string out;
    EXPECT_FALSE(DecodeBase64(text, &out)) << text;
  }
}

TEST(BasicCredential, EncodesUserColonPassword) {
  EXPECT_EQ(BasicCredential("", ""), "Basic Og==");
  EXPECT_EQ(BasicCredential("user", "pass"), "Basic dXNlcjpwYXNz");
  // A colon in the user name goes in unescaped, before the separating one.
  EXPECT_EQ(BasicCredential("a:b", "p w\xff"), "Basic YTpiOnAgd/8=");
}

}  // namespace
}  // namespace tesmor
