#include "cmd/client/transport/h2_session.h"

#include <algorithm>
#include <cstring>

#include <nghttp2/nghttp2.h>

#include "cmd/client/transport/trace.h"

namespace tesmor {
namespace {

H2Session* Of(void* user_data) { return static_cast<H2Session*>(user_data); }

H2Stream* StreamOf(nghttp2_session* session, int32_t id) {
  return static_cast<H2Stream*>(nghttp2_session_get_stream_user_data(session, id));
}

// The one place a stream's end is set; the first end stands.
void EndStream(H2Stream* st, Status status) {
  if (st->done) return;
  st->done = true;
  st->status = std::move(status);
  st->ended_at = std::chrono::steady_clock::now();
}

// The service did not process `st`: it may be sent again, unless a response began.
void EndRefused(H2Stream* st, Status status) {
  if (st->done) return;
  st->refused = !st->got_headers;
  EndStream(st, std::move(status));
}

int OnHeader(nghttp2_session* session, const nghttp2_frame* frame, const uint8_t* name,
             size_t namelen, const uint8_t* value, size_t valuelen, uint8_t, void*) {
  H2Stream* st = StreamOf(session, frame->hd.stream_id);
  if (st == nullptr || st->done) return 0;
  const std::string_view n(reinterpret_cast<const char*>(name), namelen);
  const std::string_view v(reinterpret_cast<const char*>(value), valuelen);
  ResponseFields& f = st->fields;
  if (n == ":status") {
    f.http_status = 0;
    for (char c : v) f.http_status = f.http_status * 10 + (c - '0');  // nghttp2 checked: 3 digits
  } else if (n == "grpc-status") {
    f.has_grpc_status = true;
    f.grpc_status = v;
  } else if (n == "grpc-message") {
    f.grpc_message = v;
  } else if (n == "grpc-retry-pushback-ms") {
    f.has_retry_pushback = true;
    f.retry_pushback = v;
  } else if (!st->got_headers && n == "grpc-encoding") {
    f.grpc_encoding = v;
  } else if (!st->got_headers && n == "content-type") {
    f.content_type = v;
  }
  return 0;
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

// The response headers arrived: a gRPC response goes on to its body, anything else ends the
// call here. The status itself comes only from the trailers.
void OnResponseHeaders(nghttp2_session* session, H2Stream* st) {
  ResponseFields& f = st->fields;
  Status wrong = ResponseHeadersStatus(f);
  if (!wrong.ok()) {
    // Whatever body follows is not ours to read.
    EndStream(st, std::move(wrong));
    st->abandoned = true;
    nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, st->id, NGHTTP2_CANCEL);
    return;
  }
  f.has_grpc_status = false;
  f.grpc_status.clear();
  f.grpc_message.clear();
  st->reader.encoding = f.grpc_encoding;
}

int OnFrameRecv(nghttp2_session* session, const nghttp2_frame* frame, void* user_data) {
  H2Session* s = Of(user_data);
  // A DATA frame's bytes are news only once they make a message (OnDataChunk); its end of
  // stream is.
  if (frame->hd.type != NGHTTP2_DATA || (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0) {
    s->news = true;
  }
  switch (frame->hd.type) {
    case NGHTTP2_SETTINGS:
      if ((frame->hd.flags & NGHTTP2_FLAG_ACK) == 0) {
        s->got_settings = true;
        if (TraceOn()) {
          std::string list;
          static const char* const kNames[] = {"",
                                               "HEADER_TABLE_SIZE",
                                               "ENABLE_PUSH",
                                               "MAX_CONCURRENT_STREAMS",
                                               "INITIAL_WINDOW_SIZE",
                                               "MAX_FRAME_SIZE",
                                               "MAX_HEADER_LIST_SIZE"};
          for (size_t i = 0; i < frame->settings.niv; ++i) {
            const int32_t id = frame->settings.iv[i].settings_id;
            list += (i == 0 ? "" : ", ") +
                    (id > 0 && id < 7 ? std::string(kNames[id]) : "setting " + std::to_string(id)) +
                    "=" + std::to_string(frame->settings.iv[i].value);
          }
          TraceH2Settings(s->peer, list.empty() ? "(empty)" : list);
        }
      }
      return 0;
    case NGHTTP2_GOAWAY:
      s->got_goaway = true;
      s->goaway_text = "GOAWAY " + H2ErrorName(frame->goaway.error_code);
      TraceH2Goaway(s->peer, H2ErrorName(frame->goaway.error_code),
                    frame->goaway.last_stream_id);
      return 0;
    case NGHTTP2_RST_STREAM:
      TraceH2Reset(frame->hd.stream_id, H2ErrorName(frame->rst_stream.error_code));
      if (H2Stream* st = StreamOf(session, frame->hd.stream_id)) {
        if (frame->rst_stream.error_code == NGHTTP2_REFUSED_STREAM) {
          EndRefused(st, ClosedStatus(s, frame->rst_stream.error_code));
        } else {
          EndStream(st, ClosedStatus(s, frame->rst_stream.error_code));
        }
      }
      return 0;
    case NGHTTP2_HEADERS:
      break;
    default:
      return 0;
  }
  H2Stream* st = StreamOf(session, frame->hd.stream_id);
  if (st == nullptr || st->done) return 0;
  const bool end_stream = (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0;
  // The first block that is not informational holds the response headers; nghttp2 files it
  // under HCAT_HEADERS, as it does trailers, when an informational response came before it.
  if (!st->got_headers) {
    if (st->fields.http_status / 100 == 1) {  // informational; the real one follows
      st->fields = ResponseFields();
      return 0;
    }
    st->got_headers = true;
    if (!end_stream) {
      st->got_response_headers = true;
      OnResponseHeaders(session, st);
      return 0;
    }
  }
  // Trailers, or a trailers-only response. Whether the body ended between messages is the
  // reader's to say, once it has read it all.
  if (end_stream) EndStream(st, StatusFromFields(st->fields));
  return 0;
}

// Opens the windows of `stream_id` and of the connection by `n` bytes.
void Consume(H2Session* s, int32_t stream_id, size_t n) {
  if (n > 0 && s->session != nullptr) nghttp2_session_consume(s->session, stream_id, n);
}

// A stream's bytes go straight into the message being put together (the one copy between TLS
// and the reader); whole messages join the stream's queue. The window opens at once for bytes
// that arrive while no message is ready (the reader waits for them); later ones are held
// until the reader has taken the queue (ReadStream).
int OnDataChunk(nghttp2_session* session, uint8_t, int32_t stream_id, const uint8_t* data,
                size_t len, void* user_data) {
  H2Session* s = Of(user_data);
  H2Stream* st = StreamOf(session, stream_id);
  if (st == nullptr || st->done || st->abandoned) {
    Consume(s, stream_id, len);
    return 0;
  }
  std::string_view in(reinterpret_cast<const char*>(data), len);
  while (!in.empty()) {
    const bool waited_for = st->messages.empty();
    size_t used = 0;
    Status err;
    const ReadResult got = ReadMessage(&st->reader, in, &used, &st->spare, &err);
    if (got == ReadResult::kError) {
      // The messages before it are still read; then the call ends with what is wrong here.
      EndStream(st, std::move(err));
      st->abandoned = true;
      Consume(s, stream_id, in.size() + std::exchange(st->held, 0));
      nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, stream_id, NGHTTP2_CANCEL);
      s->news = true;
      return 0;
    }
    if (waited_for) {
      Consume(s, stream_id, used);
    } else {
      st->held += used;
    }
    in.remove_prefix(used);
    if (got == ReadResult::kMessage) {
      st->messages.push_back(std::move(st->spare));
      st->spare = std::string();
      s->news = true;
    }
  }
  return 0;
}

int OnStreamClose(nghttp2_session* session, int32_t stream_id, uint32_t error_code,
                  void* user_data) {
  H2Session* s = Of(user_data);
  auto it = s->streams.find(stream_id);
  if (it == s->streams.end()) return 0;
  s->news = true;
  H2Stream* st = it->second.get();
  if (!st->done) {
    if (error_code == NGHTTP2_REFUSED_STREAM) {
      // The service's GOAWAY left the stream out.
      EndRefused(st, ClosedStatus(s, error_code));
    } else if (error_code == NGHTTP2_NO_ERROR) {
      // Both sides ended the stream.
      EndStream(st, ClosedStatus(s, error_code));
    } else {
      // Not the service's RST_STREAM (that ended the call as it came in): nghttp2 reset the
      // stream over a frame of the service's that broke the protocol.
      EndStream(st, Status{StatusCode::kInternal, "http2: the service broke the protocol"});
    }
  }
  nghttp2_session_set_stream_user_data(session, stream_id, nullptr);
  s->streams.erase(it);
  return 0;
}

// A request whose HEADERS could not go out: after the service's GOAWAY the service never saw
// it (and it may go again); otherwise nghttp2 could not send it at all (headers too large).
int OnFrameNotSend(nghttp2_session*, const nghttp2_frame* frame, int lib_error, void* user_data) {
  H2Session* s = Of(user_data);
  if (frame->hd.type != NGHTTP2_HEADERS) return 0;
  auto it = s->streams.find(frame->hd.stream_id);
  if (it == s->streams.end()) return 0;
  s->news = true;
  if (lib_error == NGHTTP2_ERR_START_STREAM_NOT_ALLOWED) {
    EndRefused(it->second.get(),
               Status{StatusCode::kUnavailable,
                      "the service took no new stream (" +
                          (s->got_goaway ? s->goaway_text : std::string("connection ending")) +
                          ")"});
  } else {
    EndStream(it->second.get(), Status{StatusCode::kInternal,
                                       std::string("http2: cannot send the request headers: ") +
                                           nghttp2_strerror(lib_error)});
  }
  s->streams.erase(it);
  return 0;
}

ssize_t ReadRequest(nghttp2_session*, int32_t, uint8_t* buf, size_t length, uint32_t* flags,
                    nghttp2_data_source* source, void*) {
  H2Stream* st = static_cast<H2Stream*>(source->ptr);
  const size_t n = std::min(length, st->request.size() - st->request_sent);
  std::memcpy(buf, st->request.data() + st->request_sent, n);
  st->request_sent += n;
  if (st->request_sent == st->request.size()) *flags |= NGHTTP2_DATA_FLAG_EOF;
  return static_cast<ssize_t>(n);
}

void Break(H2Session* s, const std::string& why) {
  s->news = true;
  if (s->broken.empty()) s->broken = why;
  for (auto& [id, st] : s->streams) EndStream(st.get(), Status{StatusCode::kInternal, why});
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

size_t H2Stream::Buffered() const {
  size_t n = reader.body.size();
  for (const std::string& m : messages) n += m.size();
  return n;
}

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
  nghttp2_session_callbacks_set_on_frame_not_send_callback(cb, OnFrameNotSend);
  nghttp2_option* opt = nullptr;
  nghttp2_option_new(&opt);
  nghttp2_option_set_no_auto_window_update(opt, 1);
  const int rv = nghttp2_session_client_new2(&s->session, cb, s, opt);
  nghttp2_option_del(opt);
  nghttp2_session_callbacks_del(cb);
  if (rv != 0) {
    *err = std::string("http2: ") + nghttp2_strerror(rv);
    return false;
  }
  const nghttp2_settings_entry settings[] = {
      {NGHTTP2_SETTINGS_ENABLE_PUSH, 0},
      {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, kH2Window},
  };
  nghttp2_submit_settings(s->session, NGHTTP2_FLAG_NONE, settings, std::size(settings));
  nghttp2_session_set_local_window_size(s->session, NGHTTP2_FLAG_NONE, 0, kH2Window);
  return true;
}

bool StartH2Stream(H2Session* s, const H2Headers& headers, std::shared_ptr<H2Stream> stream,
                   std::string* err) {
  std::vector<nghttp2_nv> nv;
  nv.reserve(headers.size());
  for (const auto& [name, value] : headers) {
    nv.push_back({reinterpret_cast<uint8_t*>(const_cast<char*>(name.data())),
                  reinterpret_cast<uint8_t*>(const_cast<char*>(value.data())), name.size(),
                  value.size(), NGHTTP2_NV_FLAG_NONE});
  }
  nghttp2_data_provider body{};
  body.source.ptr = stream.get();
  body.read_callback = ReadRequest;
  const int32_t id =
      nghttp2_submit_request(s->session, nullptr, nv.data(), nv.size(), &body, stream.get());
  if (id < 0) {
    *err = std::string("http2: cannot start a stream: ") + nghttp2_strerror(id);
    return false;
  }
  stream->id = id;
  s->streams[id] = std::move(stream);
  return true;
}

void FeedH2(H2Session* s, const uint8_t* data, size_t n) {
  if (!s->broken.empty()) return;
  if (s->first_bytes.size() < 64) {
    s->first_bytes.append(reinterpret_cast<const char*>(data),
                          std::min(n, 64 - s->first_bytes.size()));
  }
  s->received += n;
  const ssize_t rv = nghttp2_session_mem_recv(s->session, data, n);
  if (rv < 0) {
    // nghttp2 gave up on the session without saying goodbye: our GOAWAY says why.
    nghttp2_session_terminate_session(s->session, NGHTTP2_PROTOCOL_ERROR);
    Break(s, std::string("http2: the service broke the protocol: ") +
                 nghttp2_strerror(static_cast<int>(rv)));
  } else {
    CheckEnded(s);
  }
}

std::string_view TakeH2Output(H2Session* s) {
  if (s->session == nullptr || s->send_failed) return {};
  if (!s->broken.empty() && nghttp2_session_want_write(s->session) == 0) return {};
  const uint8_t* data = nullptr;
  const ssize_t n = nghttp2_session_mem_send(s->session, &data);
  if (n < 0) {
    s->send_failed = true;
    Break(s, std::string("http2: ") + nghttp2_strerror(static_cast<int>(n)));
    return {};
  }
  if (n == 0) CheckEnded(s);
  return std::string_view(reinterpret_cast<const char*>(data), static_cast<size_t>(n));
}

StreamRead ReadStream(H2Session* s, H2Stream* st, std::string* msg, Status* err) {
  if (!st->messages.empty()) {
    std::swap(*msg, st->messages.front());
    // The caller's old buffer serves a later message.
    if (st->spare.capacity() == 0) st->spare = std::move(st->messages.front());
    st->messages.pop_front();
    if (st->messages.empty()) Consume(s, st->id, std::exchange(st->held, 0));
    return StreamRead::kMessage;
  }
  if (!st->done) return StreamRead::kWait;
  *err = st->status;
  if (err->ok() && !st->abandoned) BodyEndedCleanly(st->reader, err);
  return err->ok() ? StreamRead::kEnd : StreamRead::kError;
}

void ResetH2Stream(H2Session* s, H2Stream* st, Status status) {
  // Dropping what was never read undoes an OK end: the reader did not get the whole response.
  const bool unread = !st->messages.empty() || st->reader.prefix_have > 0;
  if (st->done && st->status.ok() && unread) st->status = status;
  EndStream(st, std::move(status));
  st->abandoned = true;
  Consume(s, st->id, std::exchange(st->held, 0));
  st->messages.clear();
  st->reader = MessageReader();
  std::string().swap(st->spare);
  if (s->session != nullptr && s->broken.empty() && s->streams.count(st->id) != 0) {
    nghttp2_submit_rst_stream(s->session, NGHTTP2_FLAG_NONE, st->id, NGHTTP2_CANCEL);
  }
}

void LoseH2Session(H2Session* s, const std::string& why) {
  if (s->broken.empty()) s->broken = why;
  for (auto& [id, st] : s->streams) EndStream(st.get(), Status{StatusCode::kUnavailable, why});
}

bool H2SessionUsable(const H2Session& s) {
  return s.session != nullptr && s.broken.empty() && !s.got_goaway &&
         nghttp2_session_check_request_allowed(s.session) != 0;
}

}  // namespace tesmor
