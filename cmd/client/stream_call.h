// A server-streaming call whose responses arrive as raw bytes and are decoded by the caller.
//
// Opening tells "no connection could be had" apart from everything the service does: only
// the former fails OpenStream. Every error status with which the service ends the call, a
// broken stream, and an undecodable response are reported by ReceiveRaw / FailStream.
#ifndef TESMOR_CMD_CLIENT_STREAM_CALL_H_
#define TESMOR_CMD_CLIENT_STREAM_CALL_H_

#include <memory>
#include <string>

#include <grpcpp/client_context.h>
#include <grpcpp/completion_queue.h>
#include <grpcpp/support/async_stream.h>
#include <grpcpp/support/byte_buffer.h>
#include <grpcpp/support/status.h>

#include "cmd/client/connection.h"

namespace google::protobuf {
class MessageLite;
}

namespace tesmor {

inline constexpr char kCommitStreamPath[] = "/TesmorService/CommitStream";
inline constexpr char kPushStreamPath[] = "/TesmorService/PushStream";

/// One call: its own context and completion queue. Not copyable; lives on the caller's stack.
struct StreamCall {
  grpc::ClientContext context;
  grpc::CompletionQueue cq;
  std::unique_ptr<grpc::ClientAsyncReader<grpc::ByteBuffer>> reader;
  bool finished = false;
  ~StreamCall();
};

/// Starts the call on `conn` with `metadata`, sends `request` as the only request and
/// half-closes. Returns false with the call's status in `err` when the call could not be
/// opened (no connection could be had).
bool OpenStream(Connection* conn, const char* path, const Metadata& metadata,
                const google::protobuf::MessageLite& request, StreamCall* call,
                grpc::Status* err);

enum class Received { kMessage, kEnd, kError };

/// Receives the next response into `msg`. kEnd: the service ended the call with OK.
/// kError: the call failed; its status is in `err`.
Received ReceiveRaw(StreamCall* call, grpc::ByteBuffer* msg, grpc::Status* err);

/// Ends a call whose response could not be decoded: cancels it and returns the Internal
/// status that stands for the failed receive.
grpc::Status FailUndecodable(StreamCall* call, const char* message_name);

/// "rpc error: code = NAME desc = DESCRIPTION".
std::string StatusText(const grpc::Status& status);

}  // namespace tesmor

#endif  // TESMOR_CMD_CLIENT_STREAM_CALL_H_
