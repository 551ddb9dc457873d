#include <string>
#include <string_view>

#include <grpcpp/support/proto_buffer_reader.h>

#include "api/tesmor.pb.h"
#include "cmd/client/commands.h"
#include "cmd/client/connection.h"
#include "cmd/client/params.h"
#include "cmd/client/stream_call.h"
#include "ending.h"
#include "output.h"

namespace tesmor {
namespace {

constexpr std::string_view kRuntimePrefix = "containerd://";

// Renders one response by its code; each rendering is one write.
void Render(const CommitStreamResponse& response) {
  switch (response.code()) {
    case 0:
    case 100:
      WriteStdout(response.msg());
      return;
    case 1:
      WriteStderr("Error: " + response.msg() + "\n");
      return;
    default:
      WriteStdout("[code " + std::to_string(response.code()) + "] " + response.msg() + "\n");
  }
}

}  // namespace

void runCommit(const std::string& secret, const std::string& key, const std::string& ca,
               const std::string& rawParam) {
  Params params = parseParams(rawParam);
  Connection conn = grpcClient(secret, key, ca);
  CloseOnAbort(&conn);

  std::string container = params.ContainerId;
  if (container.starts_with(kRuntimePrefix)) container.erase(0, kRuntimePrefix.size());
  Metadata metadata = ApiKeyMetadata();
  WriteStdout("Committing container: " + container + " -> " + params.Image + "\n");

  CommitRequest request;
  request.set_containerid(container);
  request.set_image(params.Image);
  grpc::Status status;
  {
    StreamCall call;
    if (!OpenStream(&conn, kCommitStreamPath, metadata, request, &call, &status)) {
      Abort("CommitStream failed: " + StatusText(status));
    }
    CommitStreamResponse response;
    grpc::ByteBuffer raw;
    for (;;) {
      Received got = ReceiveRaw(&call, &raw, &status);
      if (got == Received::kEnd) break;
      if (got == Received::kError) Abort("Stream recv failed: " + StatusText(status));
      grpc::ProtoBufferReader reader(&raw);
      if (!response.ParseFromZeroCopyStream(&reader)) {
        status = FailUndecodable(&call, "CommitStreamResponse");
        Abort("Stream recv failed: " + StatusText(status));
      }
      Render(response);
    }
  }
  CloseConnection(&conn);
}

}  // namespace tesmor
