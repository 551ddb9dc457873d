// A server-streaming call whose responses arrive as raw message bytes and are decoded by the
// caller.
//
// Opening fails only when no connection could be had (name resolution, connecting, the proxy,
// the TLS handshake, or a service that never starts HTTP/2): code Unavailable at once, with
// that attempt's error. Every error status with which the service ends the call, a broken
// stream and a message that cannot be read are reported by ReceiveRaw; an undecodable
// response by FailUndecodable. All of it runs on the program's one thread.
#ifndef TESMOR_CMD_CLIENT_STREAM_CALL_H_
#define TESMOR_CMD_CLIENT_STREAM_CALL_H_

#include <string>

#include "cmd/client/connection.h"
#include "cmd/client/metadata.h"
#include "cmd/client/transport/status.h"

namespace google::protobuf {
class MessageLite;
}

namespace tesmor {

inline constexpr char kCommitStreamPath[] = "/TesmorService/CommitStream";
inline constexpr char kPushStreamPath[] = "/TesmorService/PushStream";

/// One call on a connection; `conn` must outlive it.
struct StreamCall {
  Connection* conn = nullptr;
};

/// Starts the call on `conn` with `metadata`, sends `request` as the only request and
/// half-closes. Reuses the connection's link while it is good, otherwise connects afresh.
/// Returns false with code Unavailable in `err` when no connection could be had.
bool OpenStream(Connection* conn, const char* path, const Metadata& metadata,
                const google::protobuf::MessageLite& request, StreamCall* call, Status* err);

enum class Received { kMessage, kEnd, kError };

/// Receives the next response message's bytes into `msg` (its old buffer is reused). kEnd:
/// the service ended the call with OK. kError: the call failed; its status is in `err`.
Received ReceiveRaw(StreamCall* call, std::string* msg, Status* err);

/// Ends a call whose response could not be decoded: cancels it and returns the Internal
/// status that stands for the failed receive.
Status FailUndecodable(StreamCall* call, const char* message_name);

}  // namespace tesmor

#endif  // TESMOR_CMD_CLIENT_STREAM_CALL_H_
