/*
 * Feeds hand-built response bodies and header fields to the framing code and compares messages,
 * codes and some texts. FeedAll plays the part of a caller: it cuts a body into pieces, passes
 * each to ReadMessage until it is used up, then asks BodyEndedCleanly about the end. Wire cases,
 * buffer sizes and the status mappings each have their own tests. A reader that has reported an
 * error is not used again, so each run builds its own.
 */
#include "cmd/client/transport/grpc_frames.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cmd/client/transport/wire_test_util.h"

namespace tesmor {
namespace {

using wire_test::Flagged;
using wire_test::Gzip;

// Reads `body` as it would arrive in pieces of `cut` bytes, then ends it; `got` holds the
// messages reported, `err` the failure.
bool FeedAll(MessageReader* r, const std::string& body, size_t cut, std::vector<std::string>* got,
             Status* err) {
  // One string serves all the calls, so the exchange of buffers between caller and reader is
  // exercised too.
  std::string m;
  // `cut` must be at least 1 or the loop would not advance; substr shortens the last piece to what
  // is left.
  for (size_t i = 0; i < body.size(); i += cut) {
    std::string_view piece = std::string_view(body).substr(i, cut);
    // A piece can hold several messages and ReadMessage stops after each one. The loop ends
    // because kNeedMore uses up the whole piece.
    while (!piece.empty()) {
      size_t used = 0;
      const ReadResult result = ReadMessage(r, piece, &used, &m, err);
      // Messages read before the failure stay in `got`, which the rows ending in an error rely on.
      if (result == ReadResult::kError) return false;
      piece.remove_prefix(used);
      if (result == ReadResult::kMessage) got->push_back(m);
    }
  }
  // Without this check a body cut off in mid-message would look like success, since ReadMessage
  // merely asks for more.
  return BodyEndedCleanly(*r, err);
}

TEST(MessageReader, WireCases) {
  const std::string limit_body(kMaxReceiveMessage, 'x');
  // Bodies containing zero bytes are given an explicit length, or the string would stop at the
  // first one. In the row "length past the data" the prefix announces 0x64, or 100 bytes, and only
  // 10 follow. The truncated gzip keeps 12 bytes, of which the fixed gzip header takes 10, so
  // inflation starts properly and then runs dry.
  struct Case {
    const char* what;
    std::string encoding, body;
    std::vector<std::string> messages;  // reported, also before a failure
    StatusCode code;                    // kOk, or the failure
  } cases[] = {
      {"two messages and an empty one", "", FrameMessage("ab") + FrameMessage("") +
                                                FrameMessage("cde"),
       {"ab", "", "cde"}, StatusCode::kOk},
      {"exactly the limit", "", FrameMessage(limit_body), {limit_body}, StatusCode::kOk},
      {"one byte over the limit", "", FrameMessage(limit_body + "x"), {},
       StatusCode::kResourceExhausted},
      {"length past the data", "", std::string("\0\0\0\0\x64", 5) + "0123456789", {},
       StatusCode::kInternal},
      {"body ends inside a prefix", "", FrameMessage("ok") + std::string("\0\0", 2), {"ok"},
       StatusCode::kInternal},
      {"undefined flag byte", "", std::string("\x02\0\0\0\x01z", 6), {}, StatusCode::kInternal},
      {"compressed without an encoding", "", Flagged(1, "x"), {}, StatusCode::kInternal},
      {"compressed with identity", "identity", Flagged(1, "x"), {}, StatusCode::kInternal},
      {"unknown encoding", "snappy", Flagged(1, "x"), {}, StatusCode::kInternal},
      {"unknown encoding, plain message", "snappy", FrameMessage("plain"), {"plain"},
       StatusCode::kOk},
      {"gzip", "gzip", Flagged(1, Gzip("hello")) + FrameMessage("raw"), {"hello", "raw"},
       StatusCode::kOk},
      {"corrupt gzip", "gzip", Flagged(1, "not gzip at all"), {}, StatusCode::kInternal},
      {"truncated gzip", "gzip", Flagged(1, Gzip("hello").substr(0, 12)), {},
       StatusCode::kInternal},
      {"gzip expanding past the limit", "gzip", Flagged(1, Gzip(limit_body + "x")), {},
       StatusCode::kResourceExhausted},
  };
  for (const auto& c : cases) {
    for (size_t cut : {size_t{1}, size_t{7}, c.body.size() + 1}) {
      MessageReader r;
      r.encoding = c.encoding;
      std::vector<std::string> got;
      Status err;
      const bool ok = FeedAll(&r, c.body, cut, &got, &err);
      // err is consulted only on failure; on success the comparison uses kOk directly.
      EXPECT_EQ(ok ? StatusCode::kOk : err.code, c.code) << c.what << " cut " << cut << ": "
                                                         << err.message;
      // Nothing is reported for a message that did not arrive whole and readable.
      EXPECT_EQ(got, c.messages) << c.what;
      if (cut == 1) break;  // byte by byte is slow for the 4 MiB rows
    }
  }
}

TEST(MessageReader, LimitMessageNamesBothSizes) {
  MessageReader r;
  // Flag 0 and length 0x400001, one more than the limit of 0x400000. No body follows: the prefix
  // alone must bring the refusal.
  const std::string prefix("\0\0\x40\0\x01", 5);  // 4194305
  Status err;
  std::string m;
  size_t used = 0;
  EXPECT_EQ(ReadMessage(&r, prefix, &used, &m, &err), ReadResult::kError);
  EXPECT_EQ(err.message, "Received message larger than max (4194305 vs. 4194304)");
}

// A service alternating batches of empty messages with 4 MiB ones once drove the client's
// memory up by the largest message times the largest batch: the reader kept a spare buffer
// per queued message, each as large as it had ever been.
TEST(MessageReader, MemoryFollowsTheMessageInProgress) {
  const std::string big(kMaxReceiveMessage, 'x');
  std::string batch;
  // Empty messages need no buffer of their own, so they show whether the large one before or after
  // them is being held.
  for (int i = 0; i < 1000; ++i) batch += FrameMessage("");
  // "small" arrives 1000 empty messages after the plain large one, while "tail" directly follows
  // the inflated one, so both ways of delivering a large message are covered.
  const std::string body = batch + FrameMessage(big) + batch + FrameMessage("small") +
                           Flagged(1, Gzip(big)) + FrameMessage("tail");
  MessageReader r;
  // The encoding applies to the whole response, yet only messages with the flag set are inflated;
  // the others pass through unchanged.
  r.encoding = "gzip";
  std::string m;
  std::string_view rest = body;
  std::vector<size_t> sizes;
  while (!rest.empty()) {
    size_t used = 0;
    Status err;
    // `rest` begins with a whole message each time, so kNeedMore would be an error here.
    ASSERT_EQ(ReadMessage(&r, rest, &used, &m, &err), ReadResult::kMessage) << err.message;
    rest.remove_prefix(used);
    sizes.push_back(m.size());
    if (m == "small" || m == "tail") {
      // 1 MiB lies between the 256 KiB the reader may keep for small messages and the 4 MiB of the
      // large ones. The line below puts the same bound on the reader's own buffer.
      EXPECT_LT(m.capacity(), size_t{1} << 20) << "a large buffer outlived its message";
      EXPECT_LT(r.body.capacity(), size_t{1} << 20);
    }
  }
  // 1000 + 1 + 1000 + 1 + 1 + 1 messages; a lost or doubled empty one would change the sum.
  EXPECT_EQ(sizes.size(), 2004u);
}

TEST(IsGrpcContentType, Cases) {
  for (const char* yes : {"application/grpc", "application/grpc+proto", "Application/GRPC",
                          "application/grpc;charset=utf-8"}) {
    EXPECT_TRUE(IsGrpcContentType(yes)) << yes;
  }
  // "application/grpc-web" has the right beginning but continues with '-', and "application/grp"
  // is one letter short.
  for (const char* no : {"", "text/html", "application/grpc-web", "application/grp",
                         "application/json"}) {
    EXPECT_FALSE(IsGrpcContentType(no)) << no;
  }
}

// Sets gRPC's content type so that a row's result depends on its HTTP status and grpc fields
// alone; WithType overrides it for the rows about the type.
ResponseFields F(int http_status, bool has_grpc_status, std::string grpc_status,
                 std::string grpc_message) {
  ResponseFields f;
  f.http_status = http_status;
  f.has_grpc_status = has_grpc_status;
  f.grpc_status = std::move(grpc_status);
  f.grpc_message = std::move(grpc_message);
  f.content_type = "application/grpc";
  return f;
}

ResponseFields WithType(ResponseFields f, std::string content_type) {
  f.content_type = std::move(content_type);
  return f;
}

TEST(StatusFromFields, Cases) {
  // An empty `message` in a row that expects an error means the text is not compared. The
  // percent-decoding row ends in a lone '%', which must survive, while "%25" becomes one '%' and
  // "%C3%A9" two raw bytes.
  struct Case {
    const char* what;
    ResponseFields fields;
    StatusCode code;
    std::string message;
  } cases[] = {
      {"ok", F(200, true, "0", ""), StatusCode::kOk, ""},
      {"service error, percent-decoded", F(200, true, "5", "caf%C3%A9 100%25 gone%"),
       StatusCode::kNotFound, "caf\xc3\xa9 100% gone%"},
      {"code without a name kept", F(200, true, "42", "x"), static_cast<StatusCode>(42), "x"},
      {"unreadable grpc-status", F(200, true, "abc", ""), StatusCode::kUnknown, ""},
      {"no grpc-status", F(200, false, "", ""), StatusCode::kUnknown, ""},
      {"HTTP 503", F(503, false, "", ""), StatusCode::kUnavailable, ""},
      {"HTTP 401", F(401, false, "", ""), StatusCode::kUnauthenticated, ""},
      {"HTTP 404", F(404, false, "", ""), StatusCode::kUnimplemented, ""},
      {"HTTP 400", F(400, false, "", ""), StatusCode::kInternal, ""},
      {"HTTP 500", F(500, false, "", ""), StatusCode::kUnknown, ""},
      // A trailers-only response is checked as any response headers are.
      {"HTTP 503 with grpc-status 0", F(503, true, "0", ""), StatusCode::kUnavailable, ""},
      {"HTTP 502 with grpc-status", F(502, true, "7", "no"), StatusCode::kUnavailable, ""},
      {"HTML with grpc-status 0", WithType(F(200, true, "0", ""), "text/html"),
       StatusCode::kUnknown, "the service answered with content-type \"text/html\", not gRPC"},
      {"no content-type, grpc-status 0", WithType(F(200, true, "0", ""), ""),
       StatusCode::kUnknown, "the service answered without a content-type, not gRPC"},
  };
  for (const auto& c : cases) {
    Status s = StatusFromFields(c.fields);
    EXPECT_EQ(s.code, c.code) << c.what;
    // A successful status is compared even when the expected text is empty, so OK must come
    // without a message.
    if (!c.message.empty() || s.ok()) {
      EXPECT_EQ(s.message, c.message) << c.what;
    } else {
      EXPECT_FALSE(s.message.empty()) << c.what;  // says what went wrong
    }
  }
}

TEST(StatusFromReset, ByErrorCode) {
  EXPECT_EQ(StatusFromReset(0x0).code, StatusCode::kInternal);  // NO_ERROR before trailers
  // INTERNAL_ERROR has no case of its own and takes the default.
  EXPECT_EQ(StatusFromReset(0x2).code, StatusCode::kInternal);
  EXPECT_EQ(StatusFromReset(0x7).code, StatusCode::kUnavailable);
  EXPECT_EQ(StatusFromReset(0x8).code, StatusCode::kCancelled);
  EXPECT_EQ(StatusFromReset(0xb).code, StatusCode::kResourceExhausted);
  EXPECT_EQ(StatusFromReset(0xc).code, StatusCode::kPermissionDenied);
  EXPECT_EQ(StatusFromReset(0x8).message, "the service reset the stream (CANCEL)");
  // 0x99 is past the end of the name table, and an unknown code still has to give a status.
  EXPECT_EQ(StatusFromReset(0x99).code, StatusCode::kInternal);
}

}  // namespace
}  // namespace tesmor
