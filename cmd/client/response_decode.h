// Decoding of the streamed responses straight from the received buffer, without copying the
// message text: the text is returned as the pieces of the buffer that hold it, ready for one
// writev. Messages of an unusual shape (unknown fields, repeated fields, another field
// order) are left to the protocol library.
#ifndef TESMOR_CMD_CLIENT_RESPONSE_DECODE_H_
#define TESMOR_CMD_CLIENT_RESPONSE_DECODE_H_

#include <cstdint>
#include <string>
#include <sys/uio.h>
#include <vector>

#include <grpcpp/support/byte_buffer.h>
#include <grpcpp/support/slice.h>

namespace tesmor {

/// A decoded response: `code` and the pieces of `msg`, which point into `slices`.
struct DecodedResponse {
  int32_t code = 0;
  std::vector<grpc::Slice> slices;  // keeps the received bytes alive
  std::vector<iovec> msg;           // the pieces of msg, in order
  std::string owned;                // msg when it had to be decoded by the library
  size_t msg_size = 0;
};

/// Decodes a PushStreamResponse (msg: bytes). Returns false for a malformed message.
bool DecodePushChunk(const grpc::ByteBuffer& buffer, DecodedResponse* out);

/// Decodes a CommitStreamResponse (code, msg: string). Returns false for a malformed message
/// or a msg that is not valid UTF-8.
bool DecodeCommitResponse(const grpc::ByteBuffer& buffer, DecodedResponse* out);

/// Whether the pieces, taken together, are well-formed UTF-8.
bool IsValidUtf8(const std::vector<iovec>& pieces);

}  // namespace tesmor

#endif  // TESMOR_CMD_CLIENT_RESPONSE_DECODE_H_
