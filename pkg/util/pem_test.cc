#include "pkg/util/pem.h"

#include <gtest/gtest.h>

namespace tesmor {
namespace {

// "hello" is aGVsbG8=, "hi" is aGk=.
TEST(ScanPem, Framing) {
  struct Case {
    const char* name;
    const char* text;
    std::vector<std::pair<std::string, std::string>> want;  // (type, bytes)
  } cases[] = {
      {"empty", "", {}},
      {"no block", "just text\n", {}},
      {"one block", "-----BEGIN A-----\naGVsbG8=\n-----END A-----\n", {{"A", "hello"}}},
      {"no final line feed", "-----BEGIN A-----\naGVsbG8=\n-----END A-----", {{"A", "hello"}}},
      {"text around and between blocks",
       "intro\n-----BEGIN A-----\naGVsbG8=\n-----END A-----\nmiddle: text\n"
       "-----BEGIN B-----\naGk=\n-----END B-----\noutro",
       {{"A", "hello"}, {"B", "hi"}}},
      {"blanks after the BEGIN and END lines",
       "-----BEGIN A----- \t\naGVsbG8=\n-----END A-----  \n", {{"A", "hello"}}},
      {"CRLF line ends", "-----BEGIN A-----\r\naGVsbG8=\r\n-----END A-----\r\n",
       {{"A", "hello"}}},
      {"base64 over short lines with blanks", "-----BEGIN A-----\naGV\n s bG\t8=\n-----END A-----\n",
       {{"A", "hello"}}},
      {"empty contents", "-----BEGIN A-----\n-----END A-----\n", {{"A", ""}}},
      {"type with spaces", "-----BEGIN RSA PRIVATE KEY-----\naGk=\n-----END RSA PRIVATE KEY-----\n",
       {{"RSA PRIVATE KEY", "hi"}}},
      {"BEGIN not at a line start", "x-----BEGIN A-----\naGk=\n-----END A-----\n", {}},
      {"BEGIN line not closed by dashes", "-----BEGIN A----\naGk=\n-----END A-----\n", {}},
      {"no END line", "-----BEGIN A-----\naGk=\n", {}},
      {"END of another type", "-----BEGIN A-----\naGk=\n-----END B-----\n", {}},
      {"text after the END dashes", "-----BEGIN A-----\naGk=\n-----END A----- x\n", {}},
      {"bad base64 character", "-----BEGIN A-----\naG!=\n-----END A-----\n", {}},
      {"base64 not a whole quantum", "-----BEGIN A-----\naGk\n-----END A-----\n", {}},
      {"padding inside the text", "-----BEGIN A-----\naG==aGk=\n-----END A-----\n", {}},
      {"padding before the last character", "-----BEGIN A-----\naG=k\n-----END A-----\n", {}},
      {"three padding characters", "-----BEGIN A-----\na===\n-----END A-----\n", {}},
      {"dashes after the base64", "-----BEGIN A-----\naGk=----\n-----END A-----\n", {}},
      {"one padding character", "-----BEGIN A-----\naGVsbG8h\naGk=\n-----END A-----\n",
       {{"A", "hello!hi"}}},
      {"a bad block does not hide the next",
       "-----BEGIN A-----\n!!!!\n-----END A-----\n-----BEGIN B-----\naGk=\n-----END B-----\n",
       {{"B", "hi"}}},
      {"a block opened inside an unclosed one",
       "-----BEGIN A-----\n-----BEGIN B-----\naGk=\n-----END B-----\n", {{"B", "hi"}}},
      {"a BEGIN line among the header lines",
       "-----BEGIN A-----\n-----BEGIN B: x-----\naGk=\n-----END A-----\n", {}},
  };
  for (const auto& c : cases) {
    std::vector<std::pair<std::string, std::string>> got;
    for (const PemBlock& b : ScanPem(c.text)) got.emplace_back(b.type, b.bytes);
    EXPECT_EQ(got, c.want) << c.name;
  }
}

// Thousands of blocks that never close, every other BEGIN line looking like a header line
// too, then one good block. Each failed block ends at the next BEGIN line: reading on to the
// end of the text for each took time in the square of its length (a day for 16 MiB; for
// these 370 KB, about a minute).
TEST(ScanPem, ManyUnclosedBlocksAreReadOnce) {
  std::string text;
  for (int i = 0; i < 20000; ++i) text += i % 2 == 0 ? "-----BEGIN A-----\n" : "-----BEGIN A:-----\n";
  text += "-----BEGIN B-----\naGk=\n-----END B-----\n";
  std::vector<PemBlock> blocks = ScanPem(text);
  ASSERT_EQ(blocks.size(), 1u);
  EXPECT_EQ(blocks[0].type, "B");
  EXPECT_EQ(blocks[0].bytes, "hi");
}

TEST(ScanPem, HeaderLines) {
  const char* text =
      "-----BEGIN RSA PRIVATE KEY-----\n"
      "Proc-Type: 4,ENCRYPTED\n"
      "DEK-Info:AES-128-CBC,00FF \n"
      "\n"
      "aGk=\n"
      "-----END RSA PRIVATE KEY-----\n"
      "-----BEGIN CERTIFICATE-----\n"
      "aGVsbG8=\n"
      "-----END CERTIFICATE-----\n";
  std::vector<PemBlock> blocks = ScanPem(text);
  ASSERT_EQ(blocks.size(), 2u);
  using Headers = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(blocks[0].headers,
            (Headers{{"Proc-Type", "4,ENCRYPTED"}, {"DEK-Info", "AES-128-CBC,00FF"}}));
  EXPECT_EQ(blocks[0].bytes, "hi");
  EXPECT_TRUE(blocks[1].headers.empty());
}

TEST(EncodePem, LinesOf64AndRoundTrip) {
  std::string bytes;
  for (int i = 0; i < 100; ++i) bytes += static_cast<char>(i * 7);
  std::string pem = EncodePem("CERTIFICATE", bytes);
  EXPECT_EQ(pem.substr(0, 28), "-----BEGIN CERTIFICATE-----\n");
  EXPECT_EQ(pem.substr(pem.size() - 26), "-----END CERTIFICATE-----\n");
  // 100 bytes: 136 base64 characters, as 64 + 64 + 8.
  EXPECT_EQ(pem.substr(28 + 64, 1), "\n");
  EXPECT_EQ(pem.substr(28 + 65 + 64, 1), "\n");
  EXPECT_EQ(pem.substr(28 + 130 + 8, 1), "\n");
  std::vector<PemBlock> back = ScanPem(pem);
  ASSERT_EQ(back.size(), 1u);
  EXPECT_EQ(back[0].bytes, bytes);
  EXPECT_EQ(EncodePem("A", ""), "-----BEGIN A-----\n-----END A-----\n");
  for (size_t n : {0, 1, 2, 3, 47, 48, 49, 100}) {
    EXPECT_EQ(PemSize("TYPE", bytes.substr(0, n)), EncodePem("TYPE", bytes.substr(0, n)).size())
        << n;
  }
}

}  // namespace
}  // namespace tesmor
