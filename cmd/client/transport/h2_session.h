// One client HTTP/2 session on nghttp2 carrying gRPC calls, each on a stream that owns its
// call: its request body, its response headers and trailers, the response messages not yet
// read, and how it ended. Response messages are put together as their bytes arrive, straight
// from the received frames into the message's own buffer, so a byte is copied once between
// TLS and the reader. The session never touches a socket: received bytes are handed to
// it with FeedH2 and what it has to send is taken with TakeH2Output, so the TLS layer owns
// the connection and tests can drive the session from memory.
//
// Flow control is by hand: the service may send only as far as the windows reach. A stream's
// window opens at once for the bytes of the message its reader waits for (none is ready), and
// otherwise only once the reader has taken every ready message. A reader that falls behind
// thus holds the service back while the session is still answered (PING, SETTINGS, GOAWAY),
// and a stream holds at most one whole message and its window of unread bytes.
//
// Not thread-safe: the session and its streams' records are used under one lock (the
// channel's), from the link's thread (bytes in and out, so the callbacks run there) and the
// reader's (ReadStream, ResetH2Stream). An H2Session must not move while its nghttp2 session exists (the callbacks
// hold its address).
#ifndef TESMOR_CMD_CLIENT_TRANSPORT_H2_SESSION_H_
#define TESMOR_CMD_CLIENT_TRANSPORT_H2_SESSION_H_

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cmd/client/transport/grpc_frames.h"
#include "cmd/client/transport/status.h"

struct nghttp2_session;

namespace tesmor {

/// One call's stream, shared by the session (until the stream closes) and the call.
struct H2Stream {
  int32_t id = -1;
  std::string request;  // the framed request message, sent as the request body
  size_t request_sent = 0;
  ResponseFields fields;
  MessageReader reader;  // puts the response's messages together as their bytes arrive
  std::deque<std::string> messages;  // whole response messages not yet read
  std::string spare;     // a read message's buffer, for the next message to fill
  size_t held = 0;       // bytes received whose window stays shut until the reader catches up
  bool got_headers = false;  // the response headers (or a trailers-only response) arrived
  bool got_response_headers = false;  // response headers that a body may follow arrived
  bool done = false;  // the stream has ended; `status` says how (OK: trailers said so)
  Status status;
  std::chrono::steady_clock::time_point ended_at;  // when `done` was set
  // The service did not process the request and said so before any response header: it
  // reset the stream with REFUSED_STREAM, its GOAWAY left the stream out, or the stream could
  // not even start after that GOAWAY (RFC 9113 8.7: such a request can be sent again).
  bool refused = false;
  bool abandoned = false;  // nobody reads it any more: its bytes count as read on arrival

  /// The bytes held for the reader: the ready messages and the one being put together.
  size_t Buffered() const;
};

using H2Headers = std::vector<std::pair<std::string, std::string>>;

struct H2Session {
  nghttp2_session* session = nullptr;
  std::map<int32_t, std::shared_ptr<H2Stream>> streams;  // open streams
  bool got_settings = false;  // the service's first SETTINGS frame arrived
  bool got_goaway = false;    // the service will take no new streams
  std::string goaway_text;    // e.g. "GOAWAY NO_ERROR"
  std::string broken;         // why the session cannot go on, empty while it can
  bool send_failed = false;   // nghttp2 could not give its output: nothing more goes out
  size_t received = 0;        // bytes the service has sent
  std::string first_bytes;    // the first bytes the service sent (up to 64), for messages
  std::string peer;           // "ADDRESS:PORT", for the trace
  // Something a waiting reader may want arrived (a message, a stream's end, the service's
  // SETTINGS or GOAWAY); whoever feeds the session wakes the reader when it is set, and clears
  // it. Mere bytes of a message in progress do not set it.
  bool news = false;
  H2Session() = default;
  H2Session(const H2Session&) = delete;
  H2Session& operator=(const H2Session&) = delete;
  ~H2Session();
};

/// The receive window of each stream and of the connection: how far the service may run
/// ahead of the reader.
inline constexpr int32_t kH2Window = 2 << 20;

/// Starts the client session: queues the connection preface and SETTINGS (no server push,
/// kH2Window). False with `err` set when nghttp2 cannot.
bool StartH2Session(H2Session* s, std::string* err);

/// Queues a new stream for `stream`: `headers` (pseudo-headers first) and stream->request as
/// its whole body, then the end of the client's side. False with the reason in `err` when
/// nghttp2 refuses (e.g. after GOAWAY).
bool StartH2Stream(H2Session* s, const H2Headers& headers, std::shared_ptr<H2Stream> stream,
                   std::string* err);

/// Processes received bytes: frames, the streams' headers, bodies and ends. A protocol error
/// sets `s->broken`, ends every open stream and queues our GOAWAY (RFC 9113 5.4.1), which
/// TakeH2Output still gives.
void FeedH2(H2Session* s, const uint8_t* data, size_t n);

/// The bytes the session wants sent now, or empty. Each call returns the next piece; the
/// view is valid until the next call into the session. A broken session still gives its
/// closing GOAWAY, then nothing.
std::string_view TakeH2Output(H2Session* s);

enum class StreamRead { kMessage, kEnd, kError, kWait };

/// Takes `stream`'s next response message into `*msg` (whose old buffer goes to the stream
/// for a later message), and opens the windows once no ready message is left. kMessage: one
/// is in `*msg`. kEnd: the service ended the call with OK after whole messages. kError: the
/// call failed (status in `err`), after every message that arrived whole before the failure
/// was taken; a message that cannot be read reset the stream as it arrived. kWait: nothing
/// more until the service sends it.
StreamRead ReadStream(H2Session* s, H2Stream* stream, std::string* msg, Status* err);

/// Ends `stream` with `status` unless it has ended, resets it (RST_STREAM CANCEL) if it is
/// still open, and lets go of its unread bytes. A stream that had ended OK with messages (or
/// part of one) still unread ends with `status` instead: the reader never got them.
void ResetH2Stream(H2Session* s, H2Stream* stream, Status status);

/// Ends every open stream with Unavailable and `why`: the connection is gone.
void LoseH2Session(H2Session* s, const std::string& why);

/// Whether a new stream may be started on this session.
bool H2SessionUsable(const H2Session& s);

}  // namespace tesmor

#endif  // TESMOR_CMD_CLIENT_TRANSPORT_H2_SESSION_H_
