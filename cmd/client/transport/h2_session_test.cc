// The HTTP/2 and gRPC layers driven from memory against an nghttp2 server session that plays
// the service, byte for byte as the wire would carry it.
#include "cmd/client/transport/h2_session.h"

#include <gtest/gtest.h>
#include <nghttp2/nghttp2.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "cmd/client/transport/h2_test_peer.h"
#include "cmd/client/transport/wire_test_util.h"

namespace tesmor {
namespace {

using wire_test::Flagged;
using wire_test::Gzip;

using h2_test::Answer;
using h2_test::Fields;
using h2_test::kOkHeaders;
using h2_test::kOkTrailers;
using h2_test::Nv;
using h2_test::Peer;
using h2_test::Wire;
using h2_test::With;

class H2CallTest : public ::testing::Test, public Wire {};

TEST_F(H2CallTest, SendsTheRequestAsOneMessageThenEndsItsSide) {
  Status status;
  Call(Answer{kOkHeaders, "", kOkTrailers}, &status);
  EXPECT_TRUE(status.ok()) << status.message;
  EXPECT_EQ(peer_.request_bodies[peer_.stream], FrameMessage("req"));
  EXPECT_TRUE(peer_.request_ended);
  EXPECT_EQ(peer_.request_headers[":path"], "/TesmorService/PushStream");
  EXPECT_EQ(peer_.request_headers["te"], "trailers");
  EXPECT_EQ(peer_.request_headers["api-key"], "k");
}

TEST_F(H2CallTest, WireCases) {
  const std::string hello = FrameMessage("hello");
  struct Case {
    const char* what;
    Answer answer;
    std::vector<std::string> messages;
    StatusCode code;
  } cases[] = {
      {"messages then OK", {kOkHeaders, hello + FrameMessage("again"), kOkTrailers},
       {"hello", "again"}, StatusCode::kOk},
      {"trailers-only OK", {With(kOkHeaders, "grpc-status", "0")}, {}, StatusCode::kOk},
      {"trailers-only without grpc-status", {kOkHeaders}, {}, StatusCode::kUnknown},
      {"trailers without grpc-status", {kOkHeaders, hello, {{"grpc-message", "x"}}}, {"hello"},
       StatusCode::kUnknown},
      {"service status", {kOkHeaders, hello, {{"grpc-status", "5"}, {"grpc-message", "gone"}}},
       {"hello"}, StatusCode::kNotFound},
      {"length past the data, then OK",
       {kOkHeaders, std::string("\0\0\0\0\x64", 5) + "0123456789", kOkTrailers}, {},
       StatusCode::kInternal},
      {"undefined flag byte, then OK", {kOkHeaders, Flagged(2, "hello"), kOkTrailers}, {},
       StatusCode::kInternal},
      {"unknown encoding",
       {With(kOkHeaders, "grpc-encoding", "snappy"), Flagged(1, "hello"), kOkTrailers}, {},
       StatusCode::kInternal},
      {"corrupt gzip",
       {With(kOkHeaders, "grpc-encoding", "gzip"), Flagged(1, "garbage"), kOkTrailers}, {},
       StatusCode::kInternal},
      {"gzip", {With(kOkHeaders, "grpc-encoding", "gzip"), Flagged(1, Gzip("hello")), kOkTrailers},
       {"hello"}, StatusCode::kOk},
      {"HTTP 503, trailers-only", {{{":status", "503"}}}, {}, StatusCode::kUnavailable},
      {"HTTP 503 with a body", {{{":status", "503"}, {"content-type", "text/html"}}, "<html>"},
       {}, StatusCode::kUnavailable},
      // Not gRPC, though the body would read as messages: gRPC's mapping makes it Unknown.
      {"HTTP 200 with text/html", {{{":status", "200"}, {"content-type", "text/html"}},
       FrameMessage("<html>"), kOkTrailers}, {}, StatusCode::kUnknown},
      {"HTTP 200 without a content-type", {{{":status", "200"}}, hello, kOkTrailers}, {},
       StatusCode::kUnknown},
      // The status comes from the trailers alone, not from what the headers said.
      {"grpc-status in the headers only",
       {With(kOkHeaders, "grpc-status", "0"), hello, {{"grpc-message", "x"}}}, {"hello"},
       StatusCode::kUnknown},
      {"RST_STREAM CANCEL", {kOkHeaders, hello, {}, false, 0x8}, {"hello"},
       StatusCode::kCancelled},
      {"RST_STREAM NO_ERROR before trailers", {kOkHeaders, hello, {}, false, 0x0}, {"hello"},
       StatusCode::kInternal},
      {"body ends the stream without trailers", {kOkHeaders, hello, {}, true}, {"hello"},
       StatusCode::kInternal},
      {"GOAWAY before the stream was taken", {{}, "", {}, true, -1, 0}, {},
       StatusCode::kUnavailable},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Wire wire;
    Status status;
    EXPECT_EQ(wire.Call(c.answer, &status), c.messages);
    EXPECT_EQ(status.code, c.code) << status.message;
  }
}

TEST_F(H2CallTest, CallsFollowOneAnotherOnOneSession) {
  Status status;
  Call(Answer{kOkHeaders, FrameMessage("one"), {{"grpc-status", "14"}, {"grpc-message", "busy"}}},
       &status);
  EXPECT_EQ(status.code, StatusCode::kUnavailable);
  EXPECT_EQ(status.message, "busy");
  EXPECT_TRUE(H2SessionUsable(client_));
  EXPECT_EQ(Call(Answer{kOkHeaders, FrameMessage("two"), kOkTrailers}, &status),
            std::vector<std::string>{"two"});
  EXPECT_TRUE(status.ok());
}

// A reset after the service's OK end, with messages still unread, must not leave that OK
// standing: the reader would take the call as complete without its last messages.
TEST_F(H2CallTest, CancelAfterAnOkEndWithUnreadMessagesIsNotOk) {
  peer_.answer = Answer{kOkHeaders, FrameMessage("one") + FrameMessage("two"), kOkTrailers};
  std::shared_ptr<H2Stream> st = Start("req");
  Exchange();
  std::string m;
  Status status;
  ASSERT_EQ(ReadStream(&client_, st.get(), &m, &status), StreamRead::kMessage);
  ASSERT_TRUE(st->done);
  ResetH2Stream(&client_, st.get(), Status{StatusCode::kInternal, "cannot decode"});
  EXPECT_EQ(ReadStream(&client_, st.get(), &m, &status), StreamRead::kError);
  EXPECT_EQ(status.code, StatusCode::kInternal);
  EXPECT_EQ(status.message, "cannot decode");

  // With everything read, the OK end stands.
  peer_.answer = Answer{kOkHeaders, FrameMessage("one"), kOkTrailers};
  peer_.request_ended = false;
  peer_.body_sent = 0;
  st = Start("req");
  Exchange();
  ASSERT_EQ(ReadStream(&client_, st.get(), &m, &status), StreamRead::kMessage);
  ResetH2Stream(&client_, st.get(), Status{StatusCode::kCancelled, "cancelled"});
  EXPECT_EQ(ReadStream(&client_, st.get(), &m, &status), StreamRead::kEnd);
}

TEST_F(H2CallTest, GoawayMakesTheSessionUnusable) {
  Status status;
  Call(Answer{kOkHeaders, "", kOkTrailers}, &status);
  nghttp2_submit_goaway(peer_.session, NGHTTP2_FLAG_NONE, 1, NGHTTP2_NO_ERROR, nullptr, 0);
  Exchange();
  EXPECT_FALSE(H2SessionUsable(client_));
}

TEST_F(H2CallTest, LostConnectionEndsTheCallUnavailable) {
  std::shared_ptr<H2Stream> st = Start("req");
  LoseH2Session(&client_, "the service closed the connection");
  EXPECT_TRUE(st->done);
  EXPECT_EQ(st->status.code, StatusCode::kUnavailable);
  EXPECT_FALSE(H2SessionUsable(client_));
}

TEST_F(H2CallTest, GarbageFromTheServiceBreaksTheSession) {
  std::shared_ptr<H2Stream> st = Start("req");
  const std::string junk = "HTTP/1.1 400 Bad Request\r\n\r\n";
  FeedH2(&client_, reinterpret_cast<const uint8_t*>(junk.data()), junk.size());
  while (!TakeH2Output(&client_).empty()) {
  }
  EXPECT_TRUE(st->done);
  EXPECT_FALSE(st->status.ok());
  EXPECT_FALSE(H2SessionUsable(client_));
  EXPECT_EQ(client_.first_bytes, junk);
}

// A reader that falls behind holds the service back by flow control alone: the service can
// send no more than the message the reader waits for and the window beyond it, while the
// session still answers it.
TEST_F(H2CallTest, UnreadBytesStayWithinTheWindowAndTheSessionIsAnswered) {
  std::string body;
  const std::string chunk(64 * 1024, 'x');
  while (body.size() < 3 * static_cast<size_t>(kH2Window)) body += FrameMessage(chunk);
  peer_.answer = Answer{kOkHeaders, body, kOkTrailers};
  std::shared_ptr<H2Stream> st = Start("req");
  Exchange();
  const size_t bound = kH2Window + FrameMessage(chunk).size();
  EXPECT_LE(st->Buffered(), bound);
  EXPECT_GT(st->Buffered(), static_cast<size_t>(kH2Window) / 2);
  EXPECT_FALSE(st->done);
  uint8_t opaque[8] = {7};
  nghttp2_submit_ping(peer_.session, NGHTTP2_FLAG_NONE, opaque);
  Exchange();
  EXPECT_EQ(peer_.pings_acked, std::vector<int32_t>{7});
  EXPECT_LE(st->Buffered(), bound);
  // Reading it all lets the rest come, in whole.
  std::vector<std::string> got;
  Status status;
  EXPECT_EQ(ReadAll(st.get(), &got, &status), StreamRead::kEnd) << status.message;
  EXPECT_EQ(got.size() * FrameMessage(chunk).size(), body.size());
}

// Behind a reader that keeps pausing, the service refills the window at every pause; what is
// held for the reader still never outgrows the window and the message it waits for.
TEST_F(H2CallTest, BufferStaysWithinTheWindowBehindAReaderThatPauses) {
  std::string body;
  const std::string chunk(48 * 1024, 'x');  // messages that do not divide the window
  while (body.size() < 4 * static_cast<size_t>(kH2Window)) body += FrameMessage(chunk);
  peer_.answer = Answer{kOkHeaders, body, kOkTrailers};
  std::shared_ptr<H2Stream> st = Start("req");
  Exchange();
  std::string msg;
  Status status;
  size_t peak = 0, read = 0;
  StreamRead r;
  while ((r = ReadStream(&client_, st.get(), &msg, &status)) == StreamRead::kMessage ||
         r == StreamRead::kWait) {
    peak = std::max(peak, st->Buffered());
    read += r == StreamRead::kMessage ? 1 : 0;
    if (r == StreamRead::kWait || read % 7 == 0) Exchange();  // a pause: the service sends
  }
  EXPECT_EQ(r, StreamRead::kEnd) << status.message;
  EXPECT_EQ(read * FrameMessage(chunk).size(), body.size());
  EXPECT_LE(peak, kH2Window + FrameMessage(chunk).size());
}

// A second call on the session while the first one's request still waits on flow control:
// each stream sends its own request. The second call's body once went out on the first
// stream, and the service received an empty request.
TEST_F(H2CallTest, EachStreamSendsItsOwnRequest) {
  nghttp2_settings_entry tiny[] = {{NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, 4}};
  nghttp2_submit_settings(peer_.session, NGHTTP2_FLAG_NONE, tiny, 1);
  Exchange();
  // The service fails the first call at its headers, before the body could all be sent.
  peer_.answer_at_headers = true;
  peer_.answer = Answer{With(kOkHeaders, "grpc-status", "14")};
  std::shared_ptr<H2Stream> first = Start("first");
  Exchange();
  std::vector<std::string> got;
  Status status;
  EXPECT_EQ(ReadAll(first.get(), &got, &status), StreamRead::kError);
  EXPECT_EQ(status.code, StatusCode::kUnavailable);
  const int32_t first_id = peer_.stream;
  peer_.answer_at_headers = false;
  peer_.request_ended = false;
  peer_.body_sent = 0;
  peer_.answer = Answer{kOkHeaders, FrameMessage("ok"), kOkTrailers};
  std::shared_ptr<H2Stream> second = Start("second");
  Exchange();
  const int32_t second_id = peer_.stream;
  ASSERT_NE(first_id, second_id);
  nghttp2_submit_window_update(peer_.session, NGHTTP2_FLAG_NONE, first_id, 1 << 16);
  nghttp2_submit_window_update(peer_.session, NGHTTP2_FLAG_NONE, second_id, 1 << 16);
  Exchange();
  EXPECT_EQ(peer_.request_bodies[second_id], FrameMessage("second"));
  const std::string& first_body = peer_.request_bodies[first_id];
  EXPECT_EQ(first_body, FrameMessage("first").substr(0, first_body.size()));
  got.clear();
  EXPECT_EQ(ReadAll(second.get(), &got, &status), StreamRead::kEnd) << status.message;
  EXPECT_EQ(got, std::vector<std::string>{"ok"});
}

// An HTTP/2 frame as the service would send it: the 9-byte header, then `payload`.
std::string RawFrame(uint8_t type, uint8_t flags, uint8_t stream, const std::string& payload) {
  const size_t n = payload.size();
  return std::string{static_cast<char>(n >> 16), static_cast<char>(n >> 8), static_cast<char>(n),
                     static_cast<char>(type), static_cast<char>(flags), 0, 0, 0,
                     static_cast<char>(stream)} +
         payload;
}

// A header field as a literal without indexing (short names and values only).
std::string Literal(const std::string& name, const std::string& value) {
  return std::string(1, '\0') + static_cast<char>(name.size()) + name +
         static_cast<char>(value.size()) + value;
}

// Feeds `bytes` as the service's answer to a fresh call, whole or in pieces of `piece` bytes,
// sending what the client has to say before each piece. Returns the messages received.
std::vector<std::string> FeedAnswer(H2Session* s, const std::string& bytes, size_t piece,
                                    std::shared_ptr<H2Stream>* stream, Status* status) {
  std::string err;
  EXPECT_TRUE(StartH2Session(s, &err)) << err;
  auto st = std::make_shared<H2Stream>();
  *stream = st;
  st->request = FrameMessage("req");
  EXPECT_TRUE(StartH2Stream(s, Wire::kRequestHeaders, st, &err)) << err;
  std::vector<std::string> got;
  for (size_t at = 0; at < bytes.size(); at += piece) {
    while (!TakeH2Output(s).empty()) {
    }
    FeedH2(s, reinterpret_cast<const uint8_t*>(bytes.data()) + at,
           std::min(piece, bytes.size() - at));
  }
  while (!TakeH2Output(s).empty()) {
  }
  std::string m;
  for (StreamRead r; (r = ReadStream(s, st.get(), &m, status)) == StreamRead::kMessage;) {
    got.push_back(m);
  }
  return got;
}

const std::string kInformational =
    RawFrame(0x1, 0x4, 1, std::string("\0\7:status\3" "100", 13));  // HEADERS, :status 100

// An informational response (100) before the real one: the real one's headers count, as they
// would without it, though nghttp2 files them like trailers.
TEST(H2Call, InformationalResponseBeforeTheRealOne) {
  const std::string settings = RawFrame(0x4, 0, 0, "");
  const std::string gzip_headers =
      RawFrame(0x1, 0x4, 1, "\x88" + Literal("content-type", "application/grpc") +
                                Literal("grpc-encoding", "gzip"));
  const std::string trailers = RawFrame(0x1, 0x5, 1, Literal("grpc-status", "0"));
  {
    H2Session s;
    std::shared_ptr<H2Stream> st;
    Status status;
    EXPECT_EQ(FeedAnswer(&s,
                         settings + kInformational + gzip_headers +
                             RawFrame(0x0, 0, 1, Flagged(1, Gzip("hello"))) + trailers,
                         1, &st, &status),
              std::vector<std::string>{"hello"});
    EXPECT_TRUE(st->done && st->got_headers);
    EXPECT_TRUE(status.ok()) << status.message;
  }
  {
    H2Session s;
    std::shared_ptr<H2Stream> st;
    Status status;
    FeedAnswer(&s,
               settings + kInformational +
                   RawFrame(0x1, 0x4, 1, Literal(":status", "503") + Literal("content-type", "text/html")) +
                   RawFrame(0x0, 0, 1, "<html>") + trailers,
               1, &st, &status);
    EXPECT_TRUE(st->done);
    EXPECT_EQ(status.code, StatusCode::kUnavailable) << status.message;
  }
}

// The service breaks the protocol on the call's stream (DATA before the final response
// headers), then breaks the whole session. Whether the reset that nghttp2 sends for the first
// fault goes out before the second arrives depends on how the bytes are cut; the call ends
// the same either way, and never as a reset by the service, which sent none.
TEST(H2Call, ProtocolFaultEndsTheCallAlikeHoweverTheBytesAreCut) {
  const std::string bytes = RawFrame(0x4, 0, 0, "") +                  // SETTINGS
                            kInformational +                            //
                            RawFrame(0x0, 0, 1, FrameMessage("x")) +  // DATA, too early
                            RawFrame(0x0, 0, 0, "");                  // DATA on stream 0
  for (size_t piece : {bytes.size(), size_t{1}}) {
    SCOPED_TRACE(piece);
    H2Session s;
    std::shared_ptr<H2Stream> st;
    Status status;
    FeedAnswer(&s, bytes, piece, &st, &status);
    EXPECT_TRUE(st->done);
    EXPECT_EQ(status.code, StatusCode::kInternal);
    EXPECT_EQ(status.message, "http2: the service broke the protocol");
  }
}

}  // namespace
}  // namespace tesmor

namespace tesmor {
namespace {

// A response whose body ends the stream without trailers: the message that came whole is
// still read before the call fails, however the bytes are cut.
TEST(H2Call, MessageBeforeAnEndWithoutTrailersIsReadHoweverCut) {
  const std::string bytes =
      RawFrame(0x4, 0, 0, "") +
      RawFrame(0x1, 0x4, 1, "\x88" + Literal("content-type", "application/grpc")) +
      RawFrame(0x0, 0x1, 1, FrameMessage("hello"));  // DATA with END_STREAM
  for (size_t piece : {bytes.size(), size_t{1}, size_t{7}}) {
    SCOPED_TRACE(piece);
    H2Session s;
    std::shared_ptr<H2Stream> st;
    Status status;
    EXPECT_EQ(FeedAnswer(&s, bytes, piece, &st, &status), std::vector<std::string>{"hello"});
    EXPECT_EQ(status.code, StatusCode::kInternal) << status.message;
  }
}

}  // namespace
}  // namespace tesmor
