// gRPC's framing on top of an HTTP/2 stream, with no I/O: the length-prefixed messages of
// the response body (with the receive limit and the gzip encoding), the request's one
// message, and the call's status from the response headers, the trailers or RST_STREAM.
//
// Everything here is a pure function of its input or works on a record the caller owns, so it
// runs on whichever thread calls it: the HTTP/2 session's callbacks, on the link's thread, put
// messages together with it as their bytes arrive and take statuses from it; the program's
// thread frames the request.
#ifndef TESMOR_CMD_CLIENT_TRANSPORT_GRPC_FRAMES_H_
#define TESMOR_CMD_CLIENT_TRANSPORT_GRPC_FRAMES_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "cmd/client/transport/status.h"

namespace tesmor {

/// The largest message the client accepts, before and after decompression (gRPC's default).
inline constexpr size_t kMaxReceiveMessage = 4 * 1024 * 1024;

/// The 5-byte prefix (flag 0, big-endian length) followed by `message`.
std::string FrameMessage(std::string_view message);

/// Reads the response body's messages one at a time. Bytes are given as they arrive, in any
/// pieces; the reader takes only what it needs for the next message and holds nothing but the
/// message in progress, so memory is bounded by one message whatever the service sends. A
/// message that cannot be read (an undefined flag byte, a compressed message without a known
/// encoding, data that does not inflate, a message over the limit) fails the read.
struct MessageReader {
  std::string encoding;  // the response's grpc-encoding ("" or "identity": none)
  size_t limit = kMaxReceiveMessage;

  // Progress through the current message.
  unsigned char prefix[5] = {};
  size_t prefix_have = 0;
  bool compressed = false;
  size_t body_want = 0;
  size_t body_have = 0;
  std::string body;  // the message as it arrives (still compressed when flagged so)
};

enum class ReadResult { kMessage, kNeedMore, kError };

/// Takes bytes from the front of `in` (`*used` says how many) until one whole message is in
/// `*out` (whose old buffer the reader keeps for the next message): kMessage. kNeedMore when
/// `in` ran out first; the reader keeps the message in progress. kError with Internal or
/// ResourceExhausted in `err`; the reader must not be used again after that.
ReadResult ReadMessage(MessageReader* reader, std::string_view in, size_t* used, std::string* out,
                       Status* err);

/// Whether the body ended between messages. False with Internal in `err` when it ended
/// inside one.
bool BodyEndedCleanly(const MessageReader& reader, Status* err);

/// The response's header fields that decide the status.
struct ResponseFields {
  int http_status = 0;  // 0 when :status was absent
  bool has_grpc_status = false;
  std::string grpc_status;
  std::string grpc_message;  // as sent, percent-encoded
  std::string content_type;   // of the response headers
  std::string grpc_encoding;  // of the response headers
  bool has_retry_pushback = false;
  std::string retry_pushback;  // grpc-retry-pushback-ms, as sent
};

/// Whether `content_type` names a gRPC response: "application/grpc", alone or followed by
/// "+" or ";" and more (letter case ignored).
bool IsGrpcContentType(std::string_view content_type);

/// Whether the response headers (or a trailers-only response) are a gRPC response: OK for
/// HTTP status 200 with a gRPC content-type. Otherwise the status the call ends with, as gRPC's
/// Go stack gives it: a status other than 200 by gRPC's HTTP mapping whatever grpc-status says
/// (503 Unavailable), then a content-type that is not gRPC's (or none) Unknown.
Status ResponseHeadersStatus(const ResponseFields& fields);

/// The call's status at the end of the stream: ResponseHeadersStatus's error when the response
/// is not gRPC's; otherwise grpc-status and grpc-message (percent-decoded) when present;
/// otherwise Unknown, since the service ended the call without saying how.
Status StatusFromFields(const ResponseFields& fields);

/// The status for a response whose headers carry an HTTP status other than 200, by gRPC's
/// mapping (400 Internal, 401 Unauthenticated, 403 PermissionDenied, 404 Unimplemented, 429,
/// 502, 503 and 504 Unavailable, anything else Unknown).
Status StatusFromHttp(int http_status);

/// The name of an HTTP/2 error code, e.g. "CANCEL", or "error 0x1f" for one it has none.
std::string H2ErrorName(uint32_t code);

/// The status for a stream that the service reset with the HTTP/2 error `h2_error`.
Status StatusFromReset(uint32_t h2_error);


}  // namespace tesmor

#endif  // TESMOR_CMD_CLIENT_TRANSPORT_GRPC_FRAMES_H_
