// tesmor-raw-h2: a test-only HTTP/2 server on nghttp2 and OpenSSL that answers every request
// with one fixed, often broken, gRPC response, to show how the client's transport reacts to
// what a well-behaved gRPC server would never send.
//
//   tesmor-raw-h2 -listen ADDR:PORT -cert FILE -key FILE [-ca FILE] -case NAME [-record FILE]
//                 [-alpn h2|none] [-client-auth none|request|require] [-client-ca-names FILE]
//                 [-tls12-ciphers LIST] [-hold SECONDS]
//
// -ca               roots for checking client certificates (with -client-auth request|require)
// -client-auth      request: ask for a client certificate, accept none; require: refuse the
//                   handshake without one
// -client-ca-names  the authorities named in the certificate request come from FILE, not -ca
// -tls12-ciphers    TLS 1.2 at most, with only the cipher suites in LIST
// -alpn none        select no ALPN protocol (the default selects "h2")
// -record           appends "connection" for each accepted TLS connection and, per request,
//                   "path=... authority=... te=... content-type=... user-agent=... certs=N"
//                   followed by every other header as name=value (N: certificates the client
//                   sent). Values escape backslash, '=' and bytes outside 0x21..0x7e.
//
// Cases (each answers once the whole request has arrived):
//   ok                       headers, one message "hello\n", grpc-status 0
//   gzip-ok                  as ok, the message gzip-compressed under grpc-encoding: gzip
//   trailers-only-no-status  one HEADERS with END_STREAM and no grpc-status
//   length-past-data         a message prefix claiming 100 bytes, 10 bytes sent, grpc-status 0
//   undefined-flag           a message whose flag byte is 2, grpc-status 0
//   unknown-encoding         grpc-encoding: snappy and a compressed message, grpc-status 0
//   corrupt-gzip             grpc-encoding: gzip and a compressed message that is not gzip
//   http-503                 one HEADERS with :status 503 and END_STREAM
//   rst-cancel               headers, the message, RST_STREAM CANCEL
//   rst-no-error             headers, the message, RST_STREAM NO_ERROR
//   goaway-close             headers, the message, GOAWAY, then the connection is closed
//   status-message           headers, grpc-status 5 with a percent-encoded grpc-message
//   html-200                 :status 200 with content-type text/html, a body that reads as a
//                            message, grpc-status 0
//   status-in-headers        headers holding grpc-status 0, the message, trailers without one
//   http1                    no HTTP/2 at all: an HTTP/1.1 400 answer, then the connection closes
//   keepalive                headers, 16 messages of 64 KiB ('x'), grpc-status 0; all along a
//                            PING every 100 ms, and like a gRPC server enforcing keep-alive, a
//                            GOAWAY and the connection's end when one goes unanswered for 1 s
//   refuse-once              the first request of the server's life: RST_STREAM REFUSED_STREAM
//                            before any header; every later one as ok
//   goaway-once              the first request: GOAWAY with last-stream-id 0 (it is left out)
//                            and the connection's end; every later one as ok
//   refuse-always            every request: RST_STREAM REFUSED_STREAM before any header
//   refuse-after-headers     headers, then RST_STREAM REFUSED_STREAM
//   rst-internal             RST_STREAM INTERNAL_ERROR before any header
//   trailers-only-503        one HEADERS with :status 503, grpc-status 0 and END_STREAM
//   trailers-only-html       one HEADERS with :status 200, content-type text/html, grpc-status 0
//                            and END_STREAM
//   trailers-only-no-type    one HEADERS with :status 200, grpc-status 0, no content-type, and
//                            END_STREAM
//   status-then-reset        as soon as a request's headers are in, a trailers-only response
//                            with grpc-status 16 and grpc-message "bad key", then the
//                            connection is reset (closed with the request's body unread); the
//                            server takes little of the body meanwhile (a small receive buffer,
//                            a large HTTP/2 window), so the client is still sending
//   bad-frame                once the request is in, a DATA frame on stream 0 (a connection
//                            error the client must answer with GOAWAY); the record gets "client
//                            goaway CODE" for each GOAWAY the client sends
//   hold                     headers and "hello\n", then -hold SECONDS (default 600) of silence,
//                            then grpc-status 0
//   window-edge              headers, one message of 1 MiB and 48, 80 or 128 KiB ('x'; the first
//                            request, the second, the third, again) and grpc-status 0, all sent
//                            at once: the client has read half its window (2 MiB) a little
//                            before the message ends
//
// Prints "listening on ADDR:PORT\n" once ready; SIGTERM or SIGINT ends it with status 0.
#include <nghttp2/nghttp2.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <signal.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "stand-in/record.h"
#include "tests/support/listener.h"

namespace {

[[noreturn]] void Fail(const std::string& message) {
  std::fprintf(stderr, "tesmor-raw-h2: %s\n", message.c_str());
  std::exit(1);
}

using Fields = std::vector<std::pair<std::string, std::string>>;

// One step of a response; each is submitted once the frame of the one before has gone out.
struct Step {
  enum Kind { kHeaders, kData, kTrailers, kRst, kGoaway, kHold } kind;
  Fields fields;         // kHeaders, kTrailers
  bool end_stream;       // kHeaders
  std::string data;      // kData
  uint32_t error_code;   // kRst
};

std::string g_case;
std::string g_record;
int g_hold_seconds = 600;
std::atomic<int> g_requests{0};  // requests answered so far, over all connections
std::mutex g_record_mu;

void AppendRecord(const std::string& line) {
  if (g_record.empty()) return;
  std::lock_guard<std::mutex> lock(g_record_mu);
  FILE* f = std::fopen(g_record.c_str(), "a");
  if (f == nullptr) return;
  std::fputs(line.c_str(), f);
  std::fclose(f);
}

// Record values are escaped as the stand-in escapes its own.
std::string Escape(const std::string& value) { return tesmor::standin::EscapeRecordValue(value); }

// A gRPC length-prefixed message.
std::string Frame(uint8_t flag, const std::string& payload, size_t claimed) {
  std::string out(5, '\0');
  out[0] = static_cast<char>(flag);
  for (int i = 0; i < 4; ++i) out[1 + i] = static_cast<char>((claimed >> (8 * (3 - i))) & 0xff);
  return out + payload;
}

std::string Frame(uint8_t flag, const std::string& payload) {
  return Frame(flag, payload, payload.size());
}

std::string Gzip(const std::string& in) {
  z_stream z{};
  if (deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    Fail("deflateInit2 failed");
  }
  std::string out(deflateBound(&z, in.size()), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  if (deflate(&z, Z_FINISH) != Z_STREAM_END) Fail("deflate failed");
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

const std::set<std::string> kCases = {
    "ok",           "gzip-ok",      "trailers-only-no-status", "length-past-data",
    "undefined-flag", "unknown-encoding", "corrupt-gzip",       "http-503",
    "rst-cancel",   "rst-no-error", "goaway-close",            "status-message",
    "html-200",     "status-in-headers", "http1",              "keepalive",
    "refuse-once",  "goaway-once",  "refuse-always",           "refuse-after-headers",
    "rst-internal", "trailers-only-503", "trailers-only-html", "trailers-only-no-type",
    "status-then-reset", "bad-frame", "hold", "window-edge"};

constexpr int kKeepaliveMessages = 16;
constexpr size_t kKeepaliveMessageSize = 64 * 1024;
// The window-edge case's message for the `nth` request (from 1).
size_t WindowEdgeMessageSize(int nth) {
  constexpr size_t kPast[] = {48 << 10, 80 << 10, 128 << 10};
  return (1 << 20) + kPast[(nth - 1) % 3];
}

// The steps of the response to the `nth` request (from 1) for `path` under the chosen case.
std::vector<Step> Plan(const std::string& path, int nth) {
  // PushStreamResponse{bytes msg = 1} or CommitStreamResponse{string msg = 2}, "hello\n".
  const std::string hello =
      std::string(1, path == "/TesmorService/PushStream" ? '\x0a' : '\x12') + "\x06hello\n";
  const Fields grpc_headers = {{":status", "200"}, {"content-type", "application/grpc"}};
  auto headers = [&](const Fields& extra = {}) {
    Fields f = grpc_headers;
    f.insert(f.end(), extra.begin(), extra.end());
    return Step{Step::kHeaders, f, false, "", 0};
  };
  auto data = [](const std::string& bytes) { return Step{Step::kData, {}, false, bytes, 0}; };
  auto status = [](const Fields& f) { return Step{Step::kTrailers, f, false, "", 0}; };
  auto rst = [](uint32_t code) { return Step{Step::kRst, {}, false, "", code}; };
  const Step ok_status = status({{"grpc-status", "0"}});
  // end_stream on a GOAWAY: its last-stream-id leaves the stream out.
  const Step goaway_all_refused{Step::kGoaway, {}, true, "", 0};

  if (g_case == "ok" || (nth > 1 && (g_case == "refuse-once" || g_case == "goaway-once"))) {
    return {headers(), data(Frame(0, hello)), ok_status};
  }
  if (g_case == "refuse-once" || g_case == "refuse-always") return {rst(NGHTTP2_REFUSED_STREAM)};
  if (g_case == "goaway-once") return {goaway_all_refused};
  if (g_case == "refuse-after-headers") return {headers(), rst(NGHTTP2_REFUSED_STREAM)};
  if (g_case == "rst-internal") return {rst(NGHTTP2_INTERNAL_ERROR)};
  if (g_case == "trailers-only-503") {
    return {Step{Step::kHeaders, {{":status", "503"}, {"grpc-status", "0"}}, true, "", 0}};
  }
  if (g_case == "trailers-only-html") {
    return {Step{Step::kHeaders,
                 {{":status", "200"}, {"content-type", "text/html"}, {"grpc-status", "0"}},
                 true, "", 0}};
  }
  if (g_case == "trailers-only-no-type") {
    return {Step{Step::kHeaders, {{":status", "200"}, {"grpc-status", "0"}}, true, "", 0}};
  }
  if (g_case == "bad-frame") return {headers(), data(Frame(0, hello))};
  if (g_case == "hold") {
    return {headers(), data(Frame(0, hello)), Step{Step::kHold, {}, false, "", 0}, ok_status};
  }
  if (g_case == "gzip-ok") {
    return {headers({{"grpc-encoding", "gzip"}}), data(Frame(1, Gzip(hello))), ok_status};
  }
  if (g_case == "trailers-only-no-status") {
    return {Step{Step::kHeaders, grpc_headers, true, "", 0}};
  }
  if (g_case == "length-past-data") {
    return {headers(), data(Frame(0, "0123456789", 100)), ok_status};
  }
  if (g_case == "undefined-flag") return {headers(), data(Frame(2, hello)), ok_status};
  if (g_case == "unknown-encoding") {
    return {headers({{"grpc-encoding", "snappy"}}), data(Frame(1, hello)), ok_status};
  }
  if (g_case == "corrupt-gzip") {
    return {headers({{"grpc-encoding", "gzip"}}), data(Frame(1, "this is not gzip")), ok_status};
  }
  if (g_case == "http-503") return {Step{Step::kHeaders, {{":status", "503"}}, true, "", 0}};
  if (g_case == "rst-cancel") return {headers(), data(Frame(0, hello)), rst(NGHTTP2_CANCEL)};
  if (g_case == "rst-no-error") return {headers(), data(Frame(0, hello)), rst(NGHTTP2_NO_ERROR)};
  if (g_case == "goaway-close") {
    return {headers(), data(Frame(0, hello)), Step{Step::kGoaway, {}, false, "", 0}};
  }
  if (g_case == "html-200") {
    return {Step{Step::kHeaders, {{":status", "200"}, {"content-type", "text/html"}}, false, "", 0},
            data(Frame(0, hello)), ok_status};
  }
  if (g_case == "status-in-headers") {
    return {headers({{"grpc-status", "0"}}), data(Frame(0, hello)),
            status({{"grpc-message", "no status here"}})};
  }
  if (g_case == "keepalive") {
    // CommitStreamResponse{msg: 64 KiB of 'x'}: field 2, length 65536 as a varint.
    const std::string msg = std::string("\x12\x80\x80\x04", 4) + std::string(kKeepaliveMessageSize, 'x');
    std::string body;
    for (int i = 0; i < kKeepaliveMessages; ++i) body += Frame(0, msg);
    return {headers(), data(body), ok_status};
  }
  if (g_case == "window-edge") {
    // CommitStreamResponse{msg: 'x' repeated}: field 2, its length as a varint.
    const size_t n = WindowEdgeMessageSize(nth);
    std::string msg = "\x12";
    for (size_t v = n; v != 0; v >>= 7) msg += static_cast<char>((v & 0x7f) | (v > 0x7f ? 0x80 : 0));
    msg += std::string(n, 'x');
    return {headers(), data(Frame(0, msg)), ok_status};
  }
  // status-message
  return {headers(), status({{"grpc-status", "5"}, {"grpc-message", "caf%C3%A9 100%25 gone"}})};
}

struct Stream {
  Fields headers;           // as received, pseudo-headers included
  std::vector<Step> steps;  // the response, once the request is complete
  size_t next = 0;          // the step to submit after the current one is sent
  std::string pending;      // DATA still to hand to nghttp2
};

struct Connection {
  nghttp2_session* session = nullptr;
  int ping_age = -1;  // 100 ms ticks since the PING in flight was sent; -1: none in flight
  int certs = 0;  // certificates the client sent
  std::map<int32_t, Stream> streams;
  bool close_now = false;  // a GOAWAY was sent: close without reading on
  int32_t held_stream = 0;  // a stream whose next step waits until hold_until
  time_t hold_until = 0;
  bool bad_frame_due = false;      // bad-frame: the broken frame goes out after what is queued
  bool reset_after_flush = false;  // status-then-reset: reset once the response is out
};

std::vector<nghttp2_nv> Nv(const Fields& fields) {
  std::vector<nghttp2_nv> nv;
  for (const auto& [name, value] : fields) {
    nv.push_back({reinterpret_cast<uint8_t*>(const_cast<char*>(name.data())),
                  reinterpret_cast<uint8_t*>(const_cast<char*>(value.data())), name.size(),
                  value.size(), NGHTTP2_NV_FLAG_NONE});
  }
  return nv;
}

ssize_t ReadData(nghttp2_session*, int32_t stream_id, uint8_t* buf, size_t length,
                 uint32_t* data_flags, nghttp2_data_source*, void* user_data) {
  auto* conn = static_cast<Connection*>(user_data);
  auto it = conn->streams.find(stream_id);
  if (it == conn->streams.end()) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
  std::string& pending = it->second.pending;
  size_t n = std::min(length, pending.size());
  std::memcpy(buf, pending.data(), n);
  pending.erase(0, n);
  // The stream stays open for what follows the message.
  if (pending.empty()) *data_flags |= NGHTTP2_DATA_FLAG_EOF | NGHTTP2_DATA_FLAG_NO_END_STREAM;
  return static_cast<ssize_t>(n);
}

// Submits the stream's next step, if any.
void SubmitNext(Connection* conn, int32_t stream_id, Stream& s) {
  if (s.next == s.steps.size()) return;
  const Step& step = s.steps[s.next++];
  int rv = 0;
  switch (step.kind) {
    case Step::kHeaders: {
      auto nv = Nv(step.fields);
      rv = nghttp2_submit_headers(conn->session,
                                  step.end_stream ? NGHTTP2_FLAG_END_STREAM : NGHTTP2_FLAG_NONE,
                                  stream_id, nullptr, nv.data(), nv.size(), nullptr);
      break;
    }
    case Step::kData: {
      s.pending = step.data;
      nghttp2_data_provider provider{};
      provider.read_callback = ReadData;
      rv = nghttp2_submit_data(conn->session, NGHTTP2_FLAG_NONE, stream_id, &provider);
      break;
    }
    case Step::kTrailers: {
      auto nv = Nv(step.fields);
      rv = nghttp2_submit_trailer(conn->session, stream_id, nv.data(), nv.size());
      break;
    }
    case Step::kRst:
      rv = nghttp2_submit_rst_stream(conn->session, NGHTTP2_FLAG_NONE, stream_id,
                                     step.error_code);
      break;
    case Step::kGoaway:
      rv = nghttp2_submit_goaway(conn->session, NGHTTP2_FLAG_NONE,
                                 step.end_stream ? 0 : stream_id, NGHTTP2_NO_ERROR, nullptr, 0);
      break;
    case Step::kHold:
      conn->held_stream = stream_id;
      conn->hold_until = time(nullptr) + g_hold_seconds;
      break;
  }
  if (rv != 0) std::fprintf(stderr, "tesmor-raw-h2: submit: %s\n", nghttp2_strerror(rv));
}

int OnBeginHeaders(nghttp2_session*, const nghttp2_frame* frame, void* user_data) {
  auto* conn = static_cast<Connection*>(user_data);
  if (frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_REQUEST) {
    conn->streams[frame->hd.stream_id];
  }
  return 0;
}

int OnHeader(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name, size_t namelen,
             const uint8_t* value, size_t valuelen, uint8_t, void* user_data) {
  auto* conn = static_cast<Connection*>(user_data);
  auto it = conn->streams.find(frame->hd.stream_id);
  if (it != conn->streams.end()) {
    it->second.headers.emplace_back(std::string(reinterpret_cast<const char*>(name), namelen),
                                    std::string(reinterpret_cast<const char*>(value), valuelen));
  }
  return 0;
}

std::string RecordLine(const Fields& headers, int certs) {
  static const char* const kFirst[] = {":path", ":authority", "te", "content-type",
                                       "user-agent"};
  auto value = [&](const std::string& name) {
    for (const auto& [n, v] : headers) {
      if (n == name) return v;
    }
    return std::string();
  };
  std::string line;
  for (const char* name : kFirst) {
    line += (name[0] == ':' ? name + 1 : name) + std::string("=") + Escape(value(name)) + " ";
  }
  line += "certs=" + std::to_string(certs);
  for (const auto& [n, v] : headers) {
    if (n[0] == ':' || n == "te" || n == "content-type" || n == "user-agent") continue;
    line += ' ';
    line += Escape(n);
    line += '=';
    line += Escape(v);
  }
  return line + "\n";
}

int OnFrameRecv(nghttp2_session*, const nghttp2_frame* frame, void* user_data) {
  auto* conn = static_cast<Connection*>(user_data);
  if (frame->hd.type == NGHTTP2_PING && (frame->hd.flags & NGHTTP2_FLAG_ACK) != 0) {
    conn->ping_age = -1;
  }
  if (frame->hd.type == NGHTTP2_GOAWAY) {
    AppendRecord("client goaway " + std::to_string(frame->goaway.error_code) + "\n");
    return 0;
  }
  if (g_case == "status-then-reset" && frame->hd.type == NGHTTP2_HEADERS &&
      frame->headers.cat == NGHTTP2_HCAT_REQUEST) {
    auto it = conn->streams.find(frame->hd.stream_id);
    if (it == conn->streams.end()) return 0;
    AppendRecord(RecordLine(it->second.headers, conn->certs));
    const Fields status = {{":status", "200"},
                           {"content-type", "application/grpc"},
                           {"grpc-status", "16"},
                           {"grpc-message", "bad key"}};
    auto nv = Nv(status);
    nghttp2_submit_headers(conn->session, NGHTTP2_FLAG_END_STREAM, frame->hd.stream_id, nullptr,
                           nv.data(), nv.size(), nullptr);
    conn->reset_after_flush = true;
    return 0;
  }
  if ((frame->hd.type != NGHTTP2_HEADERS && frame->hd.type != NGHTTP2_DATA) ||
      (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) == 0) {
    return 0;
  }
  auto it = conn->streams.find(frame->hd.stream_id);
  if (it == conn->streams.end()) return 0;
  // The whole request is in: record it and start answering.
  Stream& s = it->second;
  AppendRecord(RecordLine(s.headers, conn->certs));
  std::string path;
  for (const auto& [n, v] : s.headers) {
    if (n == ":path") path = v;
  }
  s.steps = Plan(path, ++g_requests);
  if (g_case == "bad-frame") conn->bad_frame_due = true;
  SubmitNext(conn, it->first, s);
  return 0;
}

int OnFrameSend(nghttp2_session*, const nghttp2_frame* frame, void* user_data) {
  auto* conn = static_cast<Connection*>(user_data);
  if (frame->hd.type == NGHTTP2_GOAWAY) {
    conn->close_now = true;
    return 0;
  }
  auto it = conn->streams.find(frame->hd.stream_id);
  if (it == conn->streams.end()) return 0;
  Stream& s = it->second;
  if (frame->hd.type == NGHTTP2_HEADERS ||
      (frame->hd.type == NGHTTP2_DATA && s.pending.empty())) {
    SubmitNext(conn, it->first, s);
  }
  return 0;
}

int OnStreamClose(nghttp2_session*, int32_t stream_id, uint32_t, void* user_data) {
  static_cast<Connection*>(user_data)->streams.erase(stream_id);
  return 0;
}

// Hands everything nghttp2 has queued to TLS; false when the connection is gone.
bool Flush(SSL* ssl, nghttp2_session* session) {
  for (;;) {
    const uint8_t* data = nullptr;
    ssize_t n = nghttp2_session_mem_send(session, &data);
    if (n < 0) return false;
    if (n == 0) return true;
    if (SSL_write(ssl, data, static_cast<int>(n)) <= 0) return false;
  }
}

int CountPeerCerts(SSL* ssl) {
  if (SSL_get0_peer_certificate(ssl) == nullptr) return 0;
  // On the server side the chain leaves out the client's own certificate.
  STACK_OF(X509)* chain = SSL_get_peer_cert_chain(ssl);
  return 1 + (chain == nullptr ? 0 : sk_X509_num(chain));
}

void Serve(SSL_CTX* ctx, int fd) {
  SSL* ssl = SSL_new(ctx);
  SSL_set_fd(ssl, fd);
  if (SSL_accept(ssl) != 1) {
    SSL_free(ssl);
    close(fd);
    return;
  }
  AppendRecord("connection\n");
  if (g_case == "http1") {
    const std::string answer =
        "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    SSL_write(ssl, answer.data(), static_cast<int>(answer.size()));
    SSL_shutdown(ssl);
    SSL_free(ssl);
    // Closing with the client's preface unread would reset the connection, and a reset can
    // cost the client the answer it has not read yet: read on until the client closes.
    shutdown(fd, SHUT_WR);
    timeval limit{5, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    char drain[4096];
    while (recv(fd, drain, sizeof drain, 0) > 0) {
    }
    close(fd);
    return;
  }
  const bool keepalive = g_case == "keepalive";
  if (keepalive) {
    // Reads wake up every 100 ms to send the next PING.
    timeval tick{0, 100 * 1000};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tick, sizeof tick);
  }
  if (g_case == "status-then-reset") {
    // The response goes out at once, not held back for an acknowledgement.
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }
  const bool hold = g_case == "hold";
  if (hold) {
    // Reads wake up every 100 ms to see whether the hold is over.
    timeval tick{0, 100 * 1000};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tick, sizeof tick);
  }
  Connection conn;
  conn.certs = CountPeerCerts(ssl);

  nghttp2_session_callbacks* callbacks = nullptr;
  nghttp2_session_callbacks_new(&callbacks);
  nghttp2_session_callbacks_set_on_begin_headers_callback(callbacks, OnBeginHeaders);
  nghttp2_session_callbacks_set_on_header_callback(callbacks, OnHeader);
  nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, OnFrameRecv);
  nghttp2_session_callbacks_set_on_frame_send_callback(callbacks, OnFrameSend);
  nghttp2_session_callbacks_set_on_stream_close_callback(callbacks, OnStreamClose);
  nghttp2_session_server_new(&conn.session, callbacks, &conn);
  nghttp2_session_callbacks_del(callbacks);
  if (g_case == "status-then-reset") {
    // The client may send all it has: only TCP holds it back.
    nghttp2_settings_entry settings[] = {{NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, 100},
                                         {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, 16 << 20}};
    nghttp2_submit_settings(conn.session, NGHTTP2_FLAG_NONE, settings, 2);
    nghttp2_session_set_local_window_size(conn.session, NGHTTP2_FLAG_NONE, 0, 16 << 20);
  } else {
    nghttp2_settings_entry settings[] = {{NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, 100}};
    nghttp2_submit_settings(conn.session, NGHTTP2_FLAG_NONE, settings, 1);
  }

  uint8_t buf[16384];
  for (;;) {
    if (!Flush(ssl, conn.session) || conn.close_now) break;
    if (conn.reset_after_flush) {
      // Once the response is on its way (nothing left unsent), closing with the request's body
      // still coming in resets the connection right behind it.
      for (int unsent = 1, i = 0;
           i < 1000 && ioctl(fd, SIOCOUTQNSD, &unsent) == 0 && unsent > 0; ++i) {
        usleep(1000);
      }
      close(fd);
      nghttp2_session_del(conn.session);
      SSL_free(ssl);
      return;
    }
    if (conn.bad_frame_due) {
      conn.bad_frame_due = false;
      static const char kDataOnStream0[10] = {0, 0, 1, 0, 0, 0, 0, 0, 0, 'x'};
      SSL_write(ssl, kDataOnStream0, sizeof kDataOnStream0);
    }
    if (conn.held_stream != 0 && time(nullptr) >= conn.hold_until) {
      auto it = conn.streams.find(conn.held_stream);
      conn.held_stream = 0;
      if (it != conn.streams.end()) SubmitNext(&conn, it->first, it->second);
      continue;
    }
    if (!nghttp2_session_want_read(conn.session) && !nghttp2_session_want_write(conn.session)) {
      break;
    }
    int n = SSL_read(ssl, buf, sizeof buf);
    if (n <= 0 && hold && SSL_get_error(ssl, n) == SSL_ERROR_WANT_READ) continue;
    if (n <= 0 && keepalive && SSL_get_error(ssl, n) == SSL_ERROR_WANT_READ) {
      if (conn.ping_age < 0) {
        conn.ping_age = 0;
        nghttp2_submit_ping(conn.session, NGHTTP2_FLAG_NONE, nullptr);
      } else if (++conn.ping_age > 10) {
        AppendRecord("keepalive timeout\n");
        nghttp2_submit_goaway(conn.session, NGHTTP2_FLAG_NONE, 0, NGHTTP2_ENHANCE_YOUR_CALM,
                              nullptr, 0);
      }
      continue;
    }
    if (n <= 0) break;
    if (nghttp2_session_mem_recv(conn.session, buf, static_cast<size_t>(n)) < 0) break;
  }
  // Streams left unanswered are dropped with the connection.
  nghttp2_session_del(conn.session);
  SSL_shutdown(ssl);
  SSL_free(ssl);
  // Closing with unread bytes would reset the connection, and a reset can cost the client
  // what it has not read yet: read on until the client closes its side.
  shutdown(fd, SHUT_WR);
  timeval limit{5, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  while (recv(fd, buf, sizeof buf, 0) > 0) {
  }
  close(fd);
}

int SelectAlpn(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in,
               unsigned int inlen, void*) {
  for (unsigned int i = 0; i < inlen; i += 1 + in[i]) {
    if (in[i] == 2 && i + 3 <= inlen && std::memcmp(in + i + 1, "h2", 2) == 0) {
      *out = in + i + 1;
      *outlen = 2;
      return SSL_TLSEXT_ERR_OK;
    }
  }
  return SSL_TLSEXT_ERR_NOACK;
}

}  // namespace

int main(int argc, char** argv) {
  std::string listen = "127.0.0.1:6060", cert, key, ca, alpn = "h2", client_auth = "none",
              client_ca_names, tls12_ciphers, hold_seconds = "600";
  const std::map<std::string, std::string*> flags = {
      {"-listen", &listen},       {"-cert", &cert},
      {"-key", &key},             {"-ca", &ca},
      {"-case", &g_case},         {"-record", &g_record},
      {"-alpn", &alpn},           {"-client-auth", &client_auth},
      {"-client-ca-names", &client_ca_names}, {"-tls12-ciphers", &tls12_ciphers},
      {"-hold", &hold_seconds}};
  for (int i = 1; i < argc; ++i) {
    auto it = flags.find(argv[i]);
    if (it == flags.end() || i + 1 == argc) {
      Fail("usage: tesmor-raw-h2 -listen ADDR:PORT -cert FILE -key FILE [-ca FILE] -case NAME "
           "[-record FILE] [-alpn h2|none] [-client-auth none|request|require] "
           "[-client-ca-names FILE] [-tls12-ciphers LIST] [-hold SECONDS]");
    }
    *it->second = argv[++i];
  }
  if (cert.empty() || key.empty()) Fail("-cert and -key are required");
  if (kCases.count(g_case) == 0) Fail("unknown -case '" + g_case + "'");
  g_hold_seconds = std::atoi(hold_seconds.c_str());
  if (alpn != "h2" && alpn != "none") Fail("-alpn is h2 or none");
  if (client_auth != "none" && client_auth != "request" && client_auth != "require") {
    Fail("-client-auth is none, request or require");
  }

  signal(SIGPIPE, SIG_IGN);
  signal(SIGTERM, [](int) { _exit(0); });
  signal(SIGINT, [](int) { _exit(0); });

  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  if (SSL_CTX_use_certificate_chain_file(ctx, cert.c_str()) != 1 ||
      SSL_CTX_use_PrivateKey_file(ctx, key.c_str(), SSL_FILETYPE_PEM) != 1) {
    Fail("cannot load " + cert + " / " + key);
  }
  if (!ca.empty() && SSL_CTX_load_verify_locations(ctx, ca.c_str(), nullptr) != 1) {
    Fail("cannot load " + ca);
  }
  if (client_auth != "none") {
    const std::string& names = client_ca_names.empty() ? ca : client_ca_names;
    if (!names.empty()) {
      STACK_OF(X509_NAME)* list = SSL_load_client_CA_file(names.c_str());
      if (list == nullptr) Fail("cannot load CA names from " + names);
      SSL_CTX_set_client_CA_list(ctx, list);
    }
    SSL_CTX_set_verify(ctx,
                       client_auth == "require"
                           ? SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT
                           : SSL_VERIFY_PEER,
                       nullptr);
  }
  if (!tls12_ciphers.empty()) {
    SSL_CTX_set_max_proto_version(ctx, TLS1_2_VERSION);
    if (SSL_CTX_set_cipher_list(ctx, tls12_ciphers.c_str()) != 1) {
      Fail("no usable cipher suite in " + tls12_ciphers);
    }
  }
  if (alpn == "h2") SSL_CTX_set_alpn_select_cb(ctx, SelectAlpn, nullptr);

  std::string error;
  const int lfd = tesmor::testing::ListenAnnounced(listen, &error);
  if (lfd < 0) Fail(error);
  if (g_case == "status-then-reset") {
    // Connections take the listener's small receive buffer: the client's request waits.
    int small = 4096;
    setsockopt(lfd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  }
  tesmor::testing::AcceptForever(
      lfd, [](void* ctx, int fd) { Serve(static_cast<SSL_CTX*>(ctx), fd); }, ctx);
}
