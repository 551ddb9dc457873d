// One client HTTP/2 session on nghttp2, carrying gRPC calls one at a time. The session never
// touches a socket: received bytes are handed to it with FeedH2 and what it has to send is
// taken with TakeH2Output, so the TLS layer owns the connection and tests can drive the
// session from memory.
//
// The session and its call live on the program's one thread. An H2Session must not move
// while its nghttp2 session exists (the callbacks hold its address); keep it behind a
// pointer or in place.
#ifndef TESMOR_CMD_CLIENT_TRANSPORT_H2_CALL_H_
#define TESMOR_CMD_CLIENT_TRANSPORT_H2_CALL_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cmd/client/transport/grpc_frames.h"
#include "cmd/client/transport/status.h"

struct nghttp2_session;

namespace tesmor {

/// The call in flight: what has been received of its response and how it ended.
struct H2Call {
  int32_t stream_id = -1;
  std::string request;  // the framed request message, sent as the request body
  size_t request_sent = 0;
  ResponseFields fields;
  bool got_headers = false;  // the response headers (or a trailers-only response) arrived
  MessageReader reader;
  bool done = false;  // the call has ended; `status` says how
  Status status;
};

/// The session: its nghttp2 state and the connection-wide events the caller looks at.
struct H2Session {
  nghttp2_session* session = nullptr;
  H2Call call;
  bool got_settings = false;  // the service's first SETTINGS frame arrived
  bool got_goaway = false;    // the service will take no new streams
  std::string goaway_text;    // e.g. "GOAWAY NO_ERROR"
  std::string broken;         // why the session cannot go on, empty while it can
  H2Session() = default;
  H2Session(const H2Session&) = delete;
  H2Session& operator=(const H2Session&) = delete;
  ~H2Session();
};

/// Starts the client session: queues the connection preface and SETTINGS (no server push, a
/// window large enough to stream at full speed). False with `err` set when nghttp2 cannot.
bool StartH2Session(H2Session* s, std::string* err);

/// Queues a new call: `headers` (name, value pairs; pseudo-headers first) and the framed
/// `request` as its whole body, then the end of the client's side. Resets `s->call`.
/// False with the reason in `err` when nghttp2 refuses (e.g. after GOAWAY).
bool StartH2Call(H2Session* s, const std::vector<std::pair<std::string, std::string>>& headers,
                 std::string request, std::string* err);

/// Processes received bytes: frames, the call's headers, messages and end. A protocol error
/// sets `s->broken` and ends the call.
void FeedH2(H2Session* s, const uint8_t* data, size_t n);

/// The bytes the session wants sent now, or empty. Each call returns the next piece; the
/// view is valid until the next call into the session.
std::string_view TakeH2Output(H2Session* s);

/// Cancels the call in flight (RST_STREAM CANCEL) and ends it with `status`.
void CancelH2Call(H2Session* s, Status status);

/// Ends the call in flight, if any, with Unavailable and `why`: the connection is gone.
void LoseH2Connection(H2Session* s, const std::string& why);

/// Whether a new call may be started on this session.
bool H2SessionUsable(const H2Session& s);

}  // namespace tesmor

#endif  // TESMOR_CMD_CLIENT_TRANSPORT_H2_CALL_H_
