#include "cmd/client/stream_call.h"

#include <chrono>
#include <utility>
#include <vector>

#include <google/protobuf/message_lite.h>

#include "cmd/client/transport/dial.h"
#include "cmd/client/transport/grpc_frames.h"

#ifndef TESMOR_VERSION
#define TESMOR_VERSION "dev"
#endif

namespace tesmor {
namespace {

using Headers = std::vector<std::pair<std::string, std::string>>;

// Sends what the HTTP/2 session has queued. A failure loses the link.
bool Flush(ServiceLink* link) {
  for (;;) {
    std::string_view out = TakeH2Output(&link->h2);
    if (!link->h2.broken.empty()) return false;
    if (out.empty()) return true;
    std::string why;
    if (!TlsWrite(&link->tls, out, &why)) {
      // A service that refuses the client certificate sends its alert and closes; the write
      // that meets the closed connection says less than the alert does.
      std::string alert;
      if (TlsRead(&link->tls, link->buffer.data(), link->buffer.size(),
                  std::chrono::steady_clock::now(), &alert) < 0 &&
          alert.rfind("tls: ", 0) == 0) {
        why = alert;
      }
      LoseH2Connection(&link->h2, why);
      return false;
    }
  }
}

// Reads what arrives by `deadline` and hands it to the HTTP/2 session, then sends what that
// session has to say (settings acknowledgements, window updates). False when nothing came
// in time or the link failed; a failure ends the call in flight with Unavailable.
bool Pump(ServiceLink* link, Deadline deadline) {
  std::string why;
  const ssize_t n = TlsRead(&link->tls, link->buffer.data(), link->buffer.size(), deadline, &why);
  if (n < 0) {
    if (link->h2.got_goaway) why += " (after " + link->h2.goaway_text + ")";
    LoseH2Connection(&link->h2, why);
    return false;
  }
  if (n == 0) return false;
  FeedH2(&link->h2, link->buffer.data(), static_cast<size_t>(n));
  return Flush(link);
}

// Takes in whatever arrived on an idle link since its last call (a GOAWAY, the connection's
// end), so that a link the service has let go is not used again.
void CatchUp(ServiceLink* link) {
  while (link->h2.broken.empty() && TlsReadable(&link->tls)) {
    if (!Pump(link, std::chrono::steady_clock::now())) break;
  }
}

// Makes a fresh link and starts the call on it. The call is sent at once, and the link
// counts as had once the service's HTTP/2 settings arrive: a TLS 1.3 service that refuses
// the client certificate says so only after the handshake has completed on our side.
bool Connect(Connection* conn, const Headers& headers, std::string body, std::string* why) {
  auto link = std::make_unique<ServiceLink>();
  const std::string& host = conn->tls->config.server_name;
  link->tls.fd = Dial(host, kServicePort, &link->tls.peer, why);
  if (link->tls.fd < 0) return false;
  Deadline deadline = std::chrono::steady_clock::now() + kConnectTimeout;
  if (!TlsHandshake(*conn->tls, &link->tls, deadline, why)) return false;
  if (!StartH2Session(&link->h2, why) || !StartH2Call(&link->h2, headers, std::move(body), why)) {
    return false;
  }
  deadline = std::chrono::steady_clock::now() + kConnectTimeout;
  while (!link->h2.got_settings) {
    if (!Flush(link.get()) || !Pump(link.get(), deadline)) {
      if (!link->h2.broken.empty() && link->h2.broken.rfind("tls: ", 0) != 0) {
        // A gRPC server that does not accept the client certificate closes the connection
        // without an alert as soon as its side of the handshake fails.
        *why = "tls: the service closed the connection right after the handshake; it may "
               "have refused the client certificate";
      } else if (!link->h2.broken.empty()) {
        *why = link->h2.broken;
      } else if (std::chrono::steady_clock::now() >= deadline) {
        *why = "http2: " + link->tls.peer + " sent no HTTP/2 settings within " +
               std::to_string(kConnectTimeout.count()) + " s";
      }
      return false;
    }
  }
  conn->link = std::move(link);
  return true;
}

Headers RequestHeaders(const Connection& conn, const char* path, const Metadata& metadata) {
  Headers headers = {
      {":method", "POST"},
      {":scheme", "https"},
      {":path", path},
      {":authority", conn.tls->config.server_name},
      {"content-type", "application/grpc"},
      {"te", "trailers"},
      {"user-agent", "tesmor/" TESMOR_VERSION},
      {"grpc-accept-encoding", "identity,gzip"},
  };
  for (const auto& [key, value] : metadata) headers.emplace_back(key, value);
  return headers;
}

}  // namespace

bool OpenStream(Connection* conn, const char* path, const Metadata& metadata,
                const google::protobuf::MessageLite& request, StreamCall* call, Status* err) {
  call->conn = conn;
  if (conn->tls == nullptr) {
    *err = Status{StatusCode::kUnavailable, "the connection is closed"};
    return false;
  }
  const Headers headers = RequestHeaders(*conn, path, metadata);
  std::string body = FrameMessage(request.SerializeAsString());
  if (conn->link != nullptr) {
    CatchUp(conn->link.get());
    std::string why;
    if (H2SessionUsable(conn->link->h2) &&
        StartH2Call(&conn->link->h2, headers, body, &why) && Flush(conn->link.get())) {
      return true;
    }
    conn->link.reset();
  }
  std::string why;
  if (!Connect(conn, headers, std::move(body), &why)) {
    *err = Status{StatusCode::kUnavailable, why};
    return false;
  }
  return true;
}

Received ReceiveRaw(StreamCall* call, std::string* msg, Status* err) {
  ServiceLink* link = call->conn->link.get();
  if (link == nullptr) {
    *err = Status{StatusCode::kUnavailable, "the connection is closed"};
    return Received::kError;
  }
  H2Call& h2call = link->h2.call;
  for (;;) {
    if (TakeMessage(&h2call.reader, msg)) return Received::kMessage;
    if (h2call.done) {
      *err = h2call.status;
      return err->ok() ? Received::kEnd : Received::kError;
    }
    if (!Pump(link, Deadline::max()) && !h2call.done) {
      LoseH2Connection(&link->h2, "connection: waiting for the service failed");
    }
  }
}

Status FailUndecodable(StreamCall* call, const char* message_name) {
  Status status{StatusCode::kInternal,
                std::string("cannot decode the received ") + message_name +
                    ": malformed message or a string field that is not valid UTF-8"};
  if (ServiceLink* link = call->conn->link.get()) {
    CancelH2Call(&link->h2, status);
    Flush(link);
  }
  return status;
}

}  // namespace tesmor
