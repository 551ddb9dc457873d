// PEM framing (RFC 7468) for the TLS sources: finds the blocks in a text and decodes their
// base64 contents; writes blocks back out. Used by the key pair, the CA source and the system
// roots. What the decoded bytes mean (certificate, key) is left to the callers.
//
// The framing accepted:
//   - a block starts at a line beginning with "-----BEGIN TYPE-----" and ends at the first
//     line beginning with "-----END "; that line must be "-----END TYPE-----" with the same
//     TYPE, else the block is not well formed;
//   - spaces, tabs and a carriage return at the end of any line are ignored (so trailing
//     blanks after the BEGIN line are accepted);
//   - "Key: value" lines right after the BEGIN line are header lines (RFC 1421 style);
//   - the base64 text may be split over lines of any length, with spaces or tabs in them;
//   - a line beginning with "-----BEGIN " before the END line makes the block not well
//     formed (it is neither a header line nor base64);
//   - text outside the blocks is ignored, and so is a block that is not well formed (no
//     matching END line, bad base64): scanning resumes on the line after its BEGIN line.
//   Scanning takes time linear in the text, however many blocks fail.
#ifndef TESMOR_PKG_UTIL_PEM_H_
#define TESMOR_PKG_UTIL_PEM_H_

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tesmor {

/// One well-formed PEM block.
struct PemBlock {
  std::string type;                                          // e.g. "CERTIFICATE"
  std::vector<std::pair<std::string, std::string>> headers;  // "Key: value" lines, trimmed
  std::string bytes;                                         // the decoded contents
};

/// Every well-formed block of `text`, in order. Never fails; no block gives an empty list.
std::vector<PemBlock> ScanPem(std::string_view text);

/// `bytes` as a PEM block of `type`: base64 in lines of 64 characters, a final line feed.
std::string EncodePem(std::string_view type, std::string_view bytes);

/// Appends EncodePem(type, bytes) to `out`; reserving PemSize first is the caller's choice.
void AppendPem(std::string_view type, std::string_view bytes, std::string* out);

/// The size of EncodePem(type, bytes), for reserving room.
size_t PemSize(std::string_view type, std::string_view bytes);

}  // namespace tesmor

#endif  // TESMOR_PKG_UTIL_PEM_H_
