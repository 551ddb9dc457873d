// The PEM scanner that every certificate and key text goes through. Checks that the blocks
// found fit in the input (their framing and base64 text cannot add up to more than it
// holds), that each block's type and header lines are in the input, that a block written
// back out scans to itself, and that a well-formed block after any text is still found.
#include <algorithm>

#include "fuzz/check.h"
#include "pkg/util/pem.h"

using namespace tesmor;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = fuzz::AsText(data, size);
  const std::vector<PemBlock> blocks = ScanPem(text);

  size_t least = 0;  // the fewest input bytes the blocks found can have come from
  for (const PemBlock& b : blocks) {
    FUZZ_CHECK(b.type.find('\n') == std::string::npos);
    FUZZ_CHECK(text.find("-----BEGIN " + b.type + "-----") != std::string_view::npos);
    FUZZ_CHECK(text.find("-----END " + b.type + "-----") != std::string_view::npos);
    least += 30 + 2 * b.type.size() + (b.bytes.size() * 4 + 2) / 3;
    for (const auto& [key, value] : b.headers) {
      FUZZ_CHECK(text.find(key) != std::string_view::npos);
      FUZZ_CHECK(text.find(value) != std::string_view::npos);
      least += key.size() + 1 + value.size();
    }

    const std::string pem = EncodePem(b.type, b.bytes);
    FUZZ_CHECK(pem.size() == PemSize(b.type, b.bytes));
    const std::vector<PemBlock> again = ScanPem(pem);
    FUZZ_CHECK(again.size() == 1);
    FUZZ_CHECK(again[0].type == b.type && again[0].bytes == b.bytes && again[0].headers.empty());
  }
  FUZZ_CHECK(least <= size);

  const std::string_view payload = text.substr(0, std::min<size_t>(size, 100));
  const std::vector<PemBlock> with =
      ScanPem(std::string(text) + "\n" + EncodePem("CERTIFICATE", payload));
  FUZZ_CHECK(!with.empty());
  FUZZ_CHECK(with.back().type == "CERTIFICATE" && with.back().bytes == payload &&
             with.back().headers.empty());
  FUZZ_CHECK(with.size() >= blocks.size());
  return 0;
}
