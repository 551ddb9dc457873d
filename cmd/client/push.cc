#include <chrono>
#include <string>
#include <thread>

#include <unistd.h>

#include "api/tesmor.pb.h"
#include "cmd/client/commands.h"
#include "cmd/client/connection.h"
#include "cmd/client/metadata.h"
#include "cmd/client/params.h"
#include "cmd/client/push_attempts.h"
#include "cmd/client/response_decode.h"
#include "ending.h"
#include "output.h"

namespace tesmor {
namespace {

// One attempt: opens the call, copies every chunk to standard output until the stream ends.
// The error of a failed attempt is in `status`.
PushAttempt RunAttempt(Connection* conn, const Metadata& metadata, const PushRequest& request,
                   Status* status) {
  Call call;
  if (!OpenStream(conn, kPushStreamPath, metadata, request, &call, status)) {
    return PushAttempt::kOpenFailed;
  }
  std::string raw;
  DecodedResponse chunk;
  for (;;) {
    Received got = Receive(&call, &raw, status);
    if (got == Received::kEnd) return PushAttempt::kComplete;
    if (got == Received::kError) return PushAttempt::kStreamBroken;
    if (!DecodePushChunk(raw, &chunk)) {
      *status = FailUndecodable(&call, "PushStreamResponse");
      return PushAttempt::kStreamBroken;
    }
    if (chunk.msg_size > 0) WritePieces(STDOUT_FILENO, &chunk.msg);
  }
}

}  // namespace

void runPush(const std::string& secret, const std::string& key, const std::string& ca,
             const std::string& rawParam) {
  Params params = parseParams(rawParam);
  Connection conn = grpcClient(secret, key, ca);
  CloseOnAbort(&conn);

  Metadata metadata = ApiKeyMetadata();
  metadata["authorization"] = BasicCredential(params.Username, params.Password);

  PushRequest request;
  request.set_image(params.Image);
  request.set_username(params.Username);
  request.set_password(params.Password);

  PushSteps steps;
  steps.attempt = [&](Status* status) { return RunAttempt(&conn, metadata, request, status); };
  steps.write = WriteStdout;
  steps.pause = [](std::chrono::milliseconds pause) { std::this_thread::sleep_for(pause); };
  if (const char* failed = RunPushAttempts(steps)) Abort(failed);
  CloseConnection(&conn);
}

const char* RunPushAttempts(const PushSteps& steps) {
  for (int attempt = 1; attempt <= maxRetries; ++attempt) {
    steps.write("Push attempt " + std::to_string(attempt) + "/" + std::to_string(maxRetries) +
                "...\n");
    Status status;
    switch (steps.attempt(&status)) {
      case PushAttempt::kComplete:
        steps.write("Push complete.\n");
        return nullptr;
      case PushAttempt::kOpenFailed:
        steps.write("Push error: " + StatusText(status) + "\n");
        if (attempt == maxRetries) return "Push failed after retries.";
        steps.pause(kPauseAfterOpenFailure);
        break;
      case PushAttempt::kStreamBroken:
        steps.write("Stream receive error: " + StatusText(status) + "\n");
        steps.pause(kPauseAfterBrokenStream);
        break;
    }
  }
  return "Stream receive failed after retries.";
}

}  // namespace tesmor
