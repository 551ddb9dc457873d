/*
 * Turns bytes of a gRPC body into messages and back, and turns the ways a call can end into a
 * Status; nothing here does I/O. ReadMessage is fed whatever bytes have arrived and keeps its
 * place in the caller's MessageReader, so a message may be split at any byte across calls.
 * StartMessage vets each prefix before body bytes are gathered, and Gunzip runs once a compressed
 * body is complete. When the stream ends, BodyEndedCleanly tells whether it stopped between
 * messages. The Status functions rank the evidence: the HTTP status first, then the content-type,
 * then grpc-status; a stream reset has its own mapping.
 */
#include "cmd/client/transport/grpc_frames.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <utility>

#include <zlib.h>

#include "pkg/util/text.h"

namespace tesmor {
namespace {

constexpr uint8_t kFlagCompressed = 1;

bool Fail(StatusCode code, std::string message, Status* err) {
  *err = Status{code, std::move(message)};
  return false;
}

// `what` is either empty or a phrase ending in a space, since "larger" follows it directly.
std::string TooLarge(size_t size, size_t limit, const char* what) {
  return std::string("Received message ") + what + "larger than max (" + std::to_string(size) +
         " vs. " + std::to_string(limit) + ")";
}

// Inflates a gzip member into `out`, up to `limit` bytes.
bool Gunzip(const std::string& in, size_t limit, std::string* out, Status* err) {
  z_stream z{};
  // Adding 16 to the window bits makes zlib accept only a gzip wrapper, not a zlib or raw deflate
  // stream.
  if (inflateInit2(&z, 16 + MAX_WBITS) != Z_OK) {
    return Fail(StatusCode::kInternal, "cannot start gzip decompression", err);
  }
  out->clear();
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  int rc = Z_OK;
  char buf[64 * 1024];
  while (rc == Z_OK) {
    z.next_out = reinterpret_cast<Bytef*>(buf);
    z.avail_out = sizeof buf;
    rc = inflate(&z, Z_NO_FLUSH);
    const size_t produced = sizeof buf - z.avail_out;
    // Checked before the append, so `out` never grows past `limit` however far a small input
    // expands; at most one 64 KiB buffer is inflated beyond it.
    if (out->size() + produced > limit) {
      inflateEnd(&z);
      return Fail(StatusCode::kResourceExhausted,
                  TooLarge(out->size() + produced, limit, "after decompression "), err);
    }
    out->append(buf, produced);
    if (rc == Z_BUF_ERROR && z.avail_in == 0) break;  // input ended before the stream did
  }
  // Both halves matter: the stream must reach its end, checksum included, and use up the whole
  // message. Bytes left over, even a second gzip member, make the message an error.
  const bool done = rc == Z_STREAM_END && z.avail_in == 0;
  std::string why = z.msg != nullptr ? z.msg : rc == Z_STREAM_END ? "data after the gzip stream"
                                                                   : "truncated gzip data";
  inflateEnd(&z);
  if (!done) {
    return Fail(StatusCode::kInternal, "grpc: cannot decompress a gzip message: " + why, err);
  }
  return true;
}

// Checks a complete prefix and sets up the message it announces.
bool StartMessage(MessageReader* r, Status* err) {
  const uint8_t flag = r->prefix[0];
  // Big-endian length: prefix bytes 0, 0, 0, 1, 2 give 1 * 256 + 2 = 258. Each byte is widened to
  // size_t before the shift, so a high top byte does not land in an int's sign bit.
  const size_t length = (size_t{r->prefix[1]} << 24) | (size_t{r->prefix[2]} << 16) |
                        (size_t{r->prefix[3]} << 8) | size_t{r->prefix[4]};
  if (flag > kFlagCompressed) {
    return Fail(StatusCode::kInternal,
                "grpc: received a message with the undefined flag byte " + std::to_string(flag),
                err);
  }
  if (flag == kFlagCompressed) {
    if (r->encoding.empty() || r->encoding == "identity") {
      return Fail(StatusCode::kInternal,
                  "grpc: received a compressed message but the response names no grpc-encoding",
                  err);
    }
    if (r->encoding != "gzip") {
      return Fail(StatusCode::kInternal,
                  "grpc: received a message compressed with the unsupported grpc-encoding \"" +
                      r->encoding + "\"",
                  err);
    }
  }
  // Refused on the announced length alone, before ReadMessage reserves memory for it. For a
  // compressed message this bounds the size on the wire; Gunzip applies the same limit again to
  // the inflated size.
  if (length > r->limit) {
    return Fail(StatusCode::kResourceExhausted, TooLarge(length, r->limit, ""), err);
  }
  r->compressed = flag == kFlagCompressed;
  r->body_want = length;
  r->body_have = 0;
  return true;
}

}  // namespace

// The flag byte stays 0, so messages go out uncompressed. A 258-byte message gets the prefix 0, 0,
// 0, 1, 2.
std::string FrameMessage(std::string_view message) {
  const uint32_t n = static_cast<uint32_t>(message.size());
  std::string out(5, '\0');
  out[1] = static_cast<char>(n >> 24);
  out[2] = static_cast<char>(n >> 16);
  out[3] = static_cast<char>(n >> 8);
  out[4] = static_cast<char>(n);
  out.append(message);
  return out;
}

// Hands out at most one message per call. On kMessage, `*used` may be less than the input, and the
// caller passes the rest again; on kNeedMore all of it was consumed and is held in `r`. `*used` is
// not written on kError, and `*out` may then hold partly inflated data.
ReadResult ReadMessage(MessageReader* r, std::string_view in, size_t* used, std::string* out,
                       Status* err) {
  const size_t given = in.size();
  auto take = [&](size_t n) {
    std::string_view piece = in.substr(0, n);
    in.remove_prefix(n);
    return piece;
  };
  for (;;) {
    // With 5 prefix bytes already held, a call resumes in the middle of the body and the prefix is
    // not checked again.
    if (r->prefix_have < 5) {
      const std::string_view piece = take(std::min(in.size(), 5 - r->prefix_have));
      std::memcpy(r->prefix + r->prefix_have, piece.data(), piece.size());
      r->prefix_have += piece.size();
      if (r->prefix_have < 5) break;
      if (!StartMessage(r, err)) return ReadResult::kError;
      // The buffer keeps its capacity from message to message, but not a large one that the
      // next message does not need: memory follows the message in progress.
      if (r->body.capacity() > 4 * std::max<size_t>(r->body_want, 64 * 1024)) {
        // Swapping with an empty string gives the memory back, which clear() does not. A 1 MiB
        // buffer is dropped before a 10-byte message (over 4 * 64 KiB = 256 KiB) but kept before a
        // 300 KiB one.
        std::string().swap(r->body);
      }
      r->body.clear();
      r->body.reserve(r->body_want);
    }
    r->body.append(take(std::min(in.size(), r->body_want - r->body_have)));
    r->body_have = r->body.size();
    // A zero-length message passes here at once, without waiting for more input.
    if (r->body_have < r->body_want) break;
    // Marks the reader as between messages, which is what BodyEndedCleanly looks for; the next
    // byte starts a new prefix.
    r->prefix_have = 0;
    if (r->compressed) {
      const bool inflated = Gunzip(r->body, r->limit, out, err);
      std::string().swap(r->body);
      if (!inflated) return ReadResult::kError;
    } else {
      // The caller is done with the message before; its buffer takes the next one, unless it
      // is far larger than messages now are.
      std::swap(r->body, *out);
      // After the swap `r->body` is the caller's old buffer and `out` the new message, so the old
      // capacity is measured against the new size.
      if (r->body.capacity() > 4 * std::max<size_t>(out->size(), 64 * 1024)) {
        std::string().swap(r->body);
      }
    }
    *used = given - in.size();
    return ReadResult::kMessage;
  }
  *used = given;
  return ReadResult::kNeedMore;
}

bool BodyEndedCleanly(const MessageReader& r, Status* err) {
  if (r.prefix_have == 0) return true;
  if (r.prefix_have < 5) {
    return Fail(StatusCode::kInternal,
                "grpc: the stream ended inside a message prefix (" +
                    std::to_string(r.prefix_have) + " of 5 bytes)",
                err);
  }
  return Fail(StatusCode::kInternal,
              "grpc: the stream ended inside a message (" + std::to_string(r.body_have) +
                  " of " + std::to_string(r.body_want) + " bytes)",
              err);
}

bool IsGrpcContentType(std::string_view content_type) {
  constexpr std::string_view kGrpc = "application/grpc";
  // The prefix is compared without regard to case. What follows it must be nothing, '+' or ';', so
  // "application/grpc+proto" passes and "application/grpc-web" does not.
  if (Lower(content_type.substr(0, kGrpc.size())) != kGrpc) return false;
  return content_type.size() == kGrpc.size() || content_type[kGrpc.size()] == '+' ||
         content_type[kGrpc.size()] == ';';
}

// Used when the HTTP status is not 200; codes outside the switch become kUnknown.
Status StatusFromHttp(int http_status) {
  StatusCode code = StatusCode::kUnknown;
  switch (http_status) {
    case 400: code = StatusCode::kInternal; break;
    case 401: code = StatusCode::kUnauthenticated; break;
    case 403: code = StatusCode::kPermissionDenied; break;
    case 404: code = StatusCode::kUnimplemented; break;
    case 429:
    case 502:
    case 503:
    case 504: code = StatusCode::kUnavailable; break;
    default: break;
  }
  return Status{code, "the service answered with HTTP status " + std::to_string(http_status) +
                          " and no grpc-status"};
}

Status ResponseHeadersStatus(const ResponseFields& fields) {
  if (fields.http_status != 200) {
    Status status = StatusFromHttp(fields.http_status);
    if (fields.has_grpc_status) {
      // Replaces the text from StatusFromHttp, whose "and no grpc-status" would be untrue here.
      // The code still comes from the HTTP status.
      status.message = "the service answered with HTTP status " +
                       std::to_string(fields.http_status) + " (its grpc-status not taken)";
    }
    return status;
  }
  if (!IsGrpcContentType(fields.content_type)) {
    return Status{StatusCode::kUnknown,
                  fields.content_type.empty()
                      ? std::string("the service answered without a content-type, not gRPC")
                      : "the service answered with content-type \"" + fields.content_type +
                            "\", not gRPC"};
  }
  return Status();
}

// A grpc-status counts only once the HTTP status and content-type have passed, so an
// intermediary's error page is reported as what it is.
Status StatusFromFields(const ResponseFields& fields) {
  Status wrong = ResponseHeadersStatus(fields);
  if (!wrong.ok()) return wrong;
  if (fields.has_grpc_status) {
    const std::string& s = fields.grpc_status;
    int value = 0;
    // Nine digits at most keep `value` within an int (999999999). A longer text is non-numeric
    // from the start, so the loop adds nothing up. "14" goes 1, then 1 * 10 + 4 = 14.
    bool numeric = !s.empty() && s.size() <= 9;
    for (char c : s) {
      if (c < '0' || c > '9') numeric = false;
      if (numeric) value = value * 10 + (c - '0');
    }
    if (!numeric) {
      return Status{StatusCode::kUnknown, "the service sent an unreadable grpc-status \"" +
                                              PercentDecode(s) + "\""};
    }
    return Status{static_cast<StatusCode>(value), PercentDecode(fields.grpc_message)};
  }
  return Status{StatusCode::kUnknown, "the service ended the call without a grpc-status"};
}

std::string H2ErrorName(uint32_t code) {
  // Indexed by the HTTP/2 error code, so the order must stay as it is: 0 is NO_ERROR and 0xd
  // HTTP_1_1_REQUIRED. A code past the end, such as 0xe, reads "error 0xe".
  static constexpr const char* kNames[] = {
      "NO_ERROR",        "PROTOCOL_ERROR",   "INTERNAL_ERROR",     "FLOW_CONTROL_ERROR",
      "SETTINGS_TIMEOUT", "STREAM_CLOSED",   "FRAME_SIZE_ERROR",   "REFUSED_STREAM",
      "CANCEL",          "COMPRESSION_ERROR", "CONNECT_ERROR",     "ENHANCE_YOUR_CALM",
      "INADEQUATE_SECURITY", "HTTP_1_1_REQUIRED"};
  if (code < std::size(kNames)) return kNames[code];
  char hex[16];
  std::snprintf(hex, sizeof hex, "0x%x", code);
  return std::string("error ") + hex;
}

Status StatusFromReset(uint32_t h2_error) {
  // Codes not listed below, NO_ERROR among them, stay kInternal.
  StatusCode code = StatusCode::kInternal;
  switch (h2_error) {
    case 0x7: code = StatusCode::kUnavailable; break;        // REFUSED_STREAM
    case 0x8: code = StatusCode::kCancelled; break;          // CANCEL
    case 0xb: code = StatusCode::kResourceExhausted; break;  // ENHANCE_YOUR_CALM
    case 0xc: code = StatusCode::kPermissionDenied; break;   // INADEQUATE_SECURITY
    default: break;
  }
  return Status{code, "the service reset the stream (" + H2ErrorName(h2_error) + ")"};
}

}  // namespace tesmor
