#include "cmd/client/stream_call.h"

#include <google/protobuf/message_lite.h>
#include <grpcpp/support/slice.h>

namespace tesmor {
namespace {

// Completion-queue tags; each call has one operation in flight at a time.
void* const kStartTag = reinterpret_cast<void*>(1);
void* const kReadTag = reinterpret_cast<void*>(2);
void* const kFinishTag = reinterpret_cast<void*>(3);

// Waits for the one operation in flight; returns its ok flag.
bool Await(grpc::CompletionQueue* cq) {
  void* tag = nullptr;
  bool ok = false;
  if (!cq->Next(&tag, &ok)) return false;
  return ok;
}

grpc::Status Finish(StreamCall* call) {
  grpc::Status status;
  call->reader->Finish(&status, kFinishTag);
  Await(&call->cq);
  call->finished = true;
  return status;
}

// The standard name of a status code, e.g. "Unavailable".
const char* CodeName(grpc::StatusCode code) {
  switch (code) {
    case grpc::StatusCode::OK: return "OK";
    case grpc::StatusCode::CANCELLED: return "Canceled";
    case grpc::StatusCode::UNKNOWN: return "Unknown";
    case grpc::StatusCode::INVALID_ARGUMENT: return "InvalidArgument";
    case grpc::StatusCode::DEADLINE_EXCEEDED: return "DeadlineExceeded";
    case grpc::StatusCode::NOT_FOUND: return "NotFound";
    case grpc::StatusCode::ALREADY_EXISTS: return "AlreadyExists";
    case grpc::StatusCode::PERMISSION_DENIED: return "PermissionDenied";
    case grpc::StatusCode::RESOURCE_EXHAUSTED: return "ResourceExhausted";
    case grpc::StatusCode::FAILED_PRECONDITION: return "FailedPrecondition";
    case grpc::StatusCode::ABORTED: return "Aborted";
    case grpc::StatusCode::OUT_OF_RANGE: return "OutOfRange";
    case grpc::StatusCode::UNIMPLEMENTED: return "Unimplemented";
    case grpc::StatusCode::INTERNAL: return "Internal";
    case grpc::StatusCode::UNAVAILABLE: return "Unavailable";
    case grpc::StatusCode::DATA_LOSS: return "DataLoss";
    case grpc::StatusCode::UNAUTHENTICATED: return "Unauthenticated";
    default: return nullptr;
  }
}

}  // namespace

StreamCall::~StreamCall() {
  if (reader && !finished) {
    context.TryCancel();
    grpc::Status ignored;
    reader->Finish(&ignored, kFinishTag);
    Await(&cq);
  }
  reader.reset();
  cq.Shutdown();
  void* tag;
  bool ok;
  while (cq.Next(&tag, &ok)) {
  }
}

bool OpenStream(Connection* conn, const char* path, const Metadata& metadata,
                const google::protobuf::MessageLite& request, StreamCall* call,
                grpc::Status* err) {
  for (const auto& [key, value] : metadata) call->context.AddMetadata(key, value);
  grpc::Slice slice(request.SerializeAsString());
  grpc::ByteBuffer encoded(&slice, 1);
  // Starting the call sends the initial metadata, the one request and the half-close in one
  // batch; the batch fails only when no connection could be had for the call.
  call->reader.reset(grpc::internal::ClientAsyncReaderFactory<grpc::ByteBuffer>::Create(
      conn->channel.get(), &call->cq,
      grpc::internal::RpcMethod(path, grpc::internal::RpcMethod::SERVER_STREAMING),
      &call->context, encoded, /*start=*/true, kStartTag));
  if (Await(&call->cq)) return true;
  *err = Finish(call);
  if (err->ok()) *err = grpc::Status(grpc::StatusCode::UNAVAILABLE, "connection closed");
  return false;
}

Received ReceiveRaw(StreamCall* call, grpc::ByteBuffer* msg, grpc::Status* err) {
  call->reader->Read(msg, kReadTag);
  if (Await(&call->cq)) return Received::kMessage;
  *err = Finish(call);
  return err->ok() ? Received::kEnd : Received::kError;
}

grpc::Status FailUndecodable(StreamCall* call, const char* message_name) {
  call->context.TryCancel();
  Finish(call);
  return grpc::Status(grpc::StatusCode::INTERNAL,
                      std::string("cannot decode the received ") + message_name +
                          ": malformed message or a string field that is not valid UTF-8");
}

std::string StatusText(const grpc::Status& status) {
  const char* name = CodeName(status.error_code());
  std::string code = name != nullptr ? name
                                     : "Code(" + std::to_string(status.error_code()) + ")";
  return "rpc error: code = " + code + " desc = " + status.error_message();
}

}  // namespace tesmor
