#include "cmd/client/transport/h2_call.h"

#include <algorithm>
#include <cstring>

#include <nghttp2/nghttp2.h>

namespace tesmor {
namespace {

// Large windows let the service stream without waiting for window updates; the client takes
// every byte out of the session as soon as it arrives, so nothing is held for them.
constexpr int32_t kStreamWindow = 16 << 20;
constexpr int32_t kConnectionWindow = 16 << 20;

H2Session* Of(void* user_data) { return static_cast<H2Session*>(user_data); }

void EndCall(H2Session* s, Status status) {
  if (s->call.done) return;
  s->call.done = true;
  s->call.status = std::move(status);
}


int OnHeader(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name, size_t namelen,
             const uint8_t* value, size_t valuelen, uint8_t, void* user_data) {
  H2Session* s = Of(user_data);
  if (frame->hd.stream_id != s->call.stream_id || s->call.done) return 0;
  const std::string_view n(reinterpret_cast<const char*>(name), namelen);
  const std::string_view v(reinterpret_cast<const char*>(value), valuelen);
  ResponseFields& f = s->call.fields;
  if (n == ":status") {
    f.http_status = 0;
    for (char c : v) f.http_status = f.http_status * 10 + (c - '0');  // nghttp2 checked: 3 digits
  } else if (n == "grpc-status") {
    f.has_grpc_status = true;
    f.grpc_status = v;
  } else if (n == "grpc-message") {
    f.grpc_message = v;
  } else if (n == "grpc-encoding" && !s->call.got_headers) {
    s->call.reader.encoding = v;
  }
  return 0;
}

// The end of the response: trailers, or a trailers-only response.
void OnResponseEnd(H2Session* s) {
  Status status = StatusFromFields(s->call.fields);
  if (status.ok()) BodyEndedCleanly(s->call.reader, &status);
  EndCall(s, std::move(status));
}

// How a stream that the service closed or reset ends the call, when nothing else ended it.
Status ClosedStatus(const H2Session* s, uint32_t error_code) {
  if (error_code == NGHTTP2_NO_ERROR) {
    return Status{StatusCode::kInternal, "the service closed the stream without trailers"};
  }
  if (error_code == NGHTTP2_REFUSED_STREAM && s->got_goaway) {
    return Status{StatusCode::kUnavailable,
                  "the service refused the stream (" + s->goaway_text + ")"};
  }
  return StatusFromReset(error_code);
}

int OnFrameRecv(nghttp2_session* session, const nghttp2_frame* frame, void* user_data) {
  H2Session* s = Of(user_data);
  switch (frame->hd.type) {
    case NGHTTP2_SETTINGS:
      if ((frame->hd.flags & NGHTTP2_FLAG_ACK) == 0) s->got_settings = true;
      return 0;
    case NGHTTP2_GOAWAY:
      s->got_goaway = true;
      s->goaway_text = "GOAWAY " + H2ErrorName(frame->goaway.error_code);
      return 0;
    case NGHTTP2_RST_STREAM:
      if (frame->hd.stream_id == s->call.stream_id) {
        EndCall(s, ClosedStatus(s, frame->rst_stream.error_code));
      }
      return 0;
    case NGHTTP2_HEADERS:
      break;
    default:
      return 0;
  }
  if (frame->hd.stream_id != s->call.stream_id || s->call.done) return 0;
  const bool end_stream = (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0;
  // The first block that is not informational holds the response headers; nghttp2 files it
  // under HCAT_HEADERS, as it does trailers, when an informational response came before it.
  if (!s->call.got_headers) {
    if (s->call.fields.http_status / 100 == 1) {  // informational; the real one follows
      s->call.fields = ResponseFields();
      s->call.reader.encoding.clear();
      return 0;
    }
    s->call.got_headers = true;
    if (end_stream) {
      OnResponseEnd(s);
    } else if (s->call.fields.http_status != 200) {
      // Not a gRPC response; whatever body follows is not ours to read.
      EndCall(s, StatusFromFields(s->call.fields));
      nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, s->call.stream_id, NGHTTP2_CANCEL);
    }
  } else if (end_stream) {
    OnResponseEnd(s);
  }
  return 0;
}

int OnDataChunk(nghttp2_session*, uint8_t, int32_t stream_id, const uint8_t* data, size_t len,
                void* user_data) {
  H2Session* s = Of(user_data);
  if (stream_id != s->call.stream_id || s->call.done) return 0;
  Status err;
  if (!FeedMessages(&s->call.reader, data, len, &err)) CancelH2Call(s, std::move(err));
  return 0;
}

int OnStreamClose(nghttp2_session*, int32_t stream_id, uint32_t error_code, void* user_data) {
  H2Session* s = Of(user_data);
  if (stream_id != s->call.stream_id || s->call.done) return 0;
  if (error_code == NGHTTP2_NO_ERROR || error_code == NGHTTP2_REFUSED_STREAM) {
    // Both sides ended the stream, or the service's GOAWAY left it out.
    EndCall(s, ClosedStatus(s, error_code));
  } else {
    // Not the service's RST_STREAM (that ended the call as it came in): nghttp2 reset the
    // stream over a frame of the service's that broke the protocol, and closes it once that
    // reset has gone out. Worded as when the same fault ends the whole session first.
    EndCall(s, Status{StatusCode::kInternal, "http2: the service broke the protocol"});
  }
  return 0;
}

ssize_t ReadRequest(nghttp2_session*, int32_t, uint8_t* buf, size_t length, uint32_t* flags,
                    nghttp2_data_source*, void* user_data) {
  H2Call& call = Of(user_data)->call;
  const size_t n = std::min(length, call.request.size() - call.request_sent);
  std::memcpy(buf, call.request.data() + call.request_sent, n);
  call.request_sent += n;
  if (call.request_sent == call.request.size()) *flags |= NGHTTP2_DATA_FLAG_EOF;
  return static_cast<ssize_t>(n);
}

void Break(H2Session* s, const std::string& why) {
  if (s->broken.empty()) s->broken = why;
  EndCall(s, Status{StatusCode::kInternal, why});
}

// nghttp2 ends the session itself on a connection error from the service (once its GOAWAY
// has gone out), or once the service's GOAWAY has left no stream open.
void CheckEnded(H2Session* s) {
  if (nghttp2_session_want_read(s->session) != 0 || nghttp2_session_want_write(s->session) != 0) {
    return;
  }
  Break(s, s->got_goaway ? "http2: the service ended the session (" + s->goaway_text + ")"
                         : std::string("http2: the service broke the protocol"));
}

}  // namespace

H2Session::~H2Session() {
  if (session != nullptr) nghttp2_session_del(session);
}

bool StartH2Session(H2Session* s, std::string* err) {
  nghttp2_session_callbacks* cb = nullptr;
  nghttp2_session_callbacks_new(&cb);
  nghttp2_session_callbacks_set_on_header_callback(cb, OnHeader);
  nghttp2_session_callbacks_set_on_frame_recv_callback(cb, OnFrameRecv);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cb, OnDataChunk);
  nghttp2_session_callbacks_set_on_stream_close_callback(cb, OnStreamClose);
  const int rv = nghttp2_session_client_new(&s->session, cb, s);
  nghttp2_session_callbacks_del(cb);
  if (rv != 0) {
    *err = std::string("http2: ") + nghttp2_strerror(rv);
    return false;
  }
  const nghttp2_settings_entry settings[] = {
      {NGHTTP2_SETTINGS_ENABLE_PUSH, 0},
      {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, kStreamWindow},
  };
  nghttp2_submit_settings(s->session, NGHTTP2_FLAG_NONE, settings, std::size(settings));
  nghttp2_session_set_local_window_size(s->session, NGHTTP2_FLAG_NONE, 0, kConnectionWindow);
  return true;
}

bool StartH2Call(H2Session* s, const std::vector<std::pair<std::string, std::string>>& headers,
                 std::string request, std::string* err) {
  s->call = H2Call();
  s->call.request = std::move(request);
  std::vector<nghttp2_nv> nv;
  nv.reserve(headers.size());
  for (const auto& [name, value] : headers) {
    nv.push_back({reinterpret_cast<uint8_t*>(const_cast<char*>(name.data())),
                  reinterpret_cast<uint8_t*>(const_cast<char*>(value.data())), name.size(),
                  value.size(), NGHTTP2_NV_FLAG_NONE});
  }
  nghttp2_data_provider body{};
  body.read_callback = ReadRequest;
  const int32_t id = nghttp2_submit_request(s->session, nullptr, nv.data(), nv.size(), &body, s);
  if (id < 0) {
    *err = std::string("http2: cannot start a stream: ") + nghttp2_strerror(id);
    s->call.done = true;
    return false;
  }
  s->call.stream_id = id;
  return true;
}

void FeedH2(H2Session* s, const uint8_t* data, size_t n) {
  if (!s->broken.empty()) return;
  const ssize_t rv = nghttp2_session_mem_recv(s->session, data, n);
  if (rv < 0) {
    Break(s, std::string("http2: the service broke the protocol: ") +
                 nghttp2_strerror(static_cast<int>(rv)));
  } else {
    CheckEnded(s);
  }
}

std::string_view TakeH2Output(H2Session* s) {
  if (s->session == nullptr) return {};
  const uint8_t* data = nullptr;
  const ssize_t n = nghttp2_session_mem_send(s->session, &data);
  if (n < 0) {
    Break(s, std::string("http2: ") + nghttp2_strerror(static_cast<int>(n)));
    return {};
  }
  if (n == 0) CheckEnded(s);
  return std::string_view(reinterpret_cast<const char*>(data), static_cast<size_t>(n));
}

void CancelH2Call(H2Session* s, Status status) {
  if (s->call.done) return;
  EndCall(s, std::move(status));
  nghttp2_submit_rst_stream(s->session, NGHTTP2_FLAG_NONE, s->call.stream_id, NGHTTP2_CANCEL);
}

void LoseH2Connection(H2Session* s, const std::string& why) {
  if (s->broken.empty()) s->broken = why;
  EndCall(s, Status{StatusCode::kUnavailable, why});
}

bool H2SessionUsable(const H2Session& s) {
  return s.session != nullptr && s.broken.empty() && !s.got_goaway &&
         nghttp2_session_check_request_allowed(s.session) != 0;
}

}  // namespace tesmor
