// An nghttp2 server session that plays the service for the transport's unit tests, wired to
// a client H2Session in memory: bytes move between them byte for byte as the wire would carry
// them, with no socket, thread or clock.
#ifndef TESMOR_CMD_CLIENT_TRANSPORT_H2_TEST_PEER_H_
#define TESMOR_CMD_CLIENT_TRANSPORT_H2_TEST_PEER_H_

#include <gtest/gtest.h>
#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "cmd/client/transport/grpc_frames.h"
#include "cmd/client/transport/h2_session.h"

namespace tesmor::h2_test {

using Fields = std::vector<std::pair<std::string, std::string>>;

// What the service does with the request, once it has arrived whole.
struct Answer {
  Fields headers = {};        // empty: send no response headers
  std::string body = "";      // raw DATA bytes (gRPC framing included)
  Fields trailers = {};       // empty: the body (or headers) end the stream
  bool end_after_body = true;  // with no trailers: END_STREAM on the last DATA frame
  int rst = -1;               // after the body (or at once, with no headers): RST_STREAM
  int goaway = -1;            // instead of everything: GOAWAY with last stream id 0
};

struct Peer {
  nghttp2_session* session = nullptr;
  int32_t stream = -1;
  std::map<std::string, std::string> request_headers;
  std::map<int32_t, std::string> request_bodies;  // by stream
  std::vector<int32_t> pings_acked;              // PING ACKs received, by opaque data
  bool answer_at_headers = false;  // answer as soon as the request headers arrive
  bool request_ended = false;
  Answer answer;
  size_t body_sent = 0;
};

inline std::vector<nghttp2_nv> Nv(const Fields& fields) {
  std::vector<nghttp2_nv> nv;
  for (const auto& [n, v] : fields) {
    nv.push_back({reinterpret_cast<uint8_t*>(const_cast<char*>(n.data())),
                  reinterpret_cast<uint8_t*>(const_cast<char*>(v.data())), n.size(), v.size(),
                  NGHTTP2_NV_FLAG_NONE});
  }
  return nv;
}

inline ssize_t ReadBody(nghttp2_session* s, int32_t id, uint8_t* buf, size_t len, uint32_t* flags,
                 nghttp2_data_source*, void* user) {
  Peer* p = static_cast<Peer*>(user);
  const size_t n = std::min(len, p->answer.body.size() - p->body_sent);
  std::memcpy(buf, p->answer.body.data() + p->body_sent, n);
  p->body_sent += n;
  if (p->body_sent == p->answer.body.size()) {
    *flags |= NGHTTP2_DATA_FLAG_EOF;
    if (p->answer.rst >= 0) {
      *flags |= NGHTTP2_DATA_FLAG_NO_END_STREAM;
      nghttp2_submit_rst_stream(s, NGHTTP2_FLAG_NONE, id, static_cast<uint32_t>(p->answer.rst));
    } else if (!p->answer.trailers.empty()) {
      *flags |= NGHTTP2_DATA_FLAG_NO_END_STREAM;
      auto nv = Nv(p->answer.trailers);
      nghttp2_submit_trailer(s, id, nv.data(), nv.size());
    } else if (!p->answer.end_after_body) {
      *flags |= NGHTTP2_DATA_FLAG_NO_END_STREAM;
    }
  }
  return static_cast<ssize_t>(n);
}

inline void Respond(Peer* p) {
  const Answer& a = p->answer;
  if (a.goaway >= 0) {
    nghttp2_submit_goaway(p->session, NGHTTP2_FLAG_NONE, 0, static_cast<uint32_t>(a.goaway),
                          nullptr, 0);
    return;
  }
  if (!a.headers.empty()) {
    auto nv = Nv(a.headers);
    nghttp2_data_provider body{};
    body.read_callback = ReadBody;
    const bool trailers_only = a.body.empty() && a.trailers.empty() && a.rst < 0;
    nghttp2_submit_response(p->session, p->stream, nv.data(), nv.size(),
                            trailers_only ? nullptr : &body);
  }
  if (a.rst >= 0 && a.headers.empty()) {
    nghttp2_submit_rst_stream(p->session, NGHTTP2_FLAG_NONE, p->stream,
                              static_cast<uint32_t>(a.rst));
  }
}

inline int OnHeader(nghttp2_session*, const nghttp2_frame* f, const uint8_t* n, size_t nl,
             const uint8_t* v, size_t vl, uint8_t, void* user) {
  Peer* p = static_cast<Peer*>(user);
  p->stream = f->hd.stream_id;
  p->request_headers[std::string(reinterpret_cast<const char*>(n), nl)] =
      std::string(reinterpret_cast<const char*>(v), vl);
  return 0;
}

inline int OnData(nghttp2_session*, uint8_t, int32_t id, const uint8_t* d, size_t n, void* user) {
  static_cast<Peer*>(user)->request_bodies[id].append(reinterpret_cast<const char*>(d), n);
  return 0;
}

inline int OnFrame(nghttp2_session*, const nghttp2_frame* f, void* user) {
  Peer* p = static_cast<Peer*>(user);
  if (f->hd.type == NGHTTP2_PING && (f->hd.flags & NGHTTP2_FLAG_ACK) != 0) {
    p->pings_acked.push_back(f->ping.opaque_data[0]);
  }
  if (p->answer_at_headers && f->hd.type == NGHTTP2_HEADERS && f->hd.stream_id == p->stream &&
      !p->request_ended) {
    p->request_ended = true;
    Respond(p);
    return 0;
  }
  if (f->hd.stream_id == p->stream && (f->hd.flags & NGHTTP2_FLAG_END_STREAM) &&
      (f->hd.type == NGHTTP2_DATA || f->hd.type == NGHTTP2_HEADERS) && !p->request_ended) {
    p->request_ended = true;
    Respond(p);
  }
  return 0;
}

// The client session and the service's session, wired together in memory.
class Wire {
 public:
  Wire() {
    nghttp2_session_callbacks* cb;
    nghttp2_session_callbacks_new(&cb);
    nghttp2_session_callbacks_set_on_header_callback(cb, OnHeader);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cb, OnData);
    nghttp2_session_callbacks_set_on_frame_recv_callback(cb, OnFrame);
    nghttp2_session_server_new(&peer_.session, cb, &peer_);
    nghttp2_session_callbacks_del(cb);
    nghttp2_settings_entry none[] = {{NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, 100}};
    nghttp2_submit_settings(peer_.session, NGHTTP2_FLAG_NONE, none, 1);
    std::string err;
    EXPECT_TRUE(StartH2Session(&client_, &err)) << err;
  }
  ~Wire() { nghttp2_session_del(peer_.session); }

  // Moves bytes both ways until neither side has anything to say.
  void Exchange() {
    for (bool moved = true; moved;) {
      moved = false;
      for (std::string_view out; !(out = TakeH2Output(&client_)).empty(); moved = true) {
        nghttp2_session_mem_recv(peer_.session, reinterpret_cast<const uint8_t*>(out.data()),
                                 out.size());
      }
      const uint8_t* data;
      for (ssize_t n; (n = nghttp2_session_mem_send(peer_.session, &data)) > 0; moved = true) {
        FeedH2(&client_, data, static_cast<size_t>(n));
      }
    }
  }

  // Reads what has arrived of `st` into `got`, exchanging bytes whenever the stream waits.
  // Returns how it ended (kWait: it had not ended when nothing more moved).
  StreamRead ReadAll(H2Stream* st, std::vector<std::string>* got, Status* status) {
    std::string m;
    for (int idle = 0; idle < 2;) {
      const StreamRead r = ReadStream(&client_, st, &m, status);
      if (r == StreamRead::kMessage) got->push_back(m);
      if (r == StreamRead::kEnd || r == StreamRead::kError) return r;
      if (r == StreamRead::kWait) {
        Exchange();
        ++idle;
      } else {
        idle = 0;
      }
    }
    return StreamRead::kWait;
  }

  std::shared_ptr<H2Stream> Start(const std::string& request) {
    auto st = std::make_shared<H2Stream>();
    st->request = FrameMessage(request);
    std::string err;
    EXPECT_TRUE(StartH2Stream(&client_, kRequestHeaders, st, &err)) << err;
    return st;
  }

  // Runs one call against `answer`; returns the messages received and the call's status.
  std::vector<std::string> Call(const Answer& answer, Status* status) {
    peer_.answer = answer;
    peer_.request_ended = false;
    peer_.body_sent = 0;
    std::shared_ptr<H2Stream> st = Start("req");
    Exchange();
    std::vector<std::string> got;
    EXPECT_NE(ReadAll(st.get(), &got, status), StreamRead::kWait);
    return got;
  }

  inline static const Fields kRequestHeaders = {{":method", "POST"},          {":scheme", "https"},
                                  {":path", "/TesmorService/PushStream"},
                                  {":authority", "svc"},        {"content-type", "application/grpc"},
                                  {"te", "trailers"},           {"api-key", "k"}};
  Peer peer_;
  H2Session client_;
};

inline const Fields kOkHeaders = {{":status", "200"}, {"content-type", "application/grpc"}};
inline const Fields kOkTrailers = {{"grpc-status", "0"}};

inline Fields With(Fields f, const std::string& name, const std::string& value) {
  f.emplace_back(name, value);
  return f;
}

}  // namespace tesmor::h2_test

#endif  // TESMOR_CMD_CLIENT_TRANSPORT_H2_TEST_PEER_H_
