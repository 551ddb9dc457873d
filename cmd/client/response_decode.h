// Decoding of the streamed responses straight from the received message bytes, without
// copying the message text: the text is returned as a piece of the received buffer, ready
// for one writev with whatever the renderer puts around it. Messages of an unusual shape
// (unknown fields, repeated fields, another field order) are left to the protocol library.
#ifndef TESMOR_CMD_CLIENT_RESPONSE_DECODE_H_
#define TESMOR_CMD_CLIENT_RESPONSE_DECODE_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <sys/uio.h>
#include <vector>

namespace tesmor {

/// A decoded response: `code` and the pieces of `msg`, which point into the received bytes
/// (which must outlive it) or into `owned`; so it is neither copied nor moved.
struct DecodedResponse {
  int32_t code = 0;
  std::vector<iovec> msg;  // the pieces of msg, in order
  std::string owned;       // msg when it had to be decoded by the library
  size_t msg_size = 0;
  DecodedResponse() = default;
  DecodedResponse(const DecodedResponse&) = delete;
  DecodedResponse& operator=(const DecodedResponse&) = delete;
};

/// Decodes a PushStreamResponse (msg: bytes). Returns false for a malformed message.
bool DecodePushChunk(std::string_view bytes, DecodedResponse* out);

/// Decodes a CommitStreamResponse (code, msg: string). Returns false for a malformed message
/// or a msg that is not valid UTF-8.
bool DecodeCommitResponse(std::string_view bytes, DecodedResponse* out);

/// Whether the pieces, taken together, are well-formed UTF-8.
bool IsValidUtf8(const std::vector<iovec>& pieces);

}  // namespace tesmor

#endif  // TESMOR_CMD_CLIENT_RESPONSE_DECODE_H_
