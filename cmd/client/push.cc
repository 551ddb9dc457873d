/*
 * Runs a push: it decodes the parameter text, opens one connection, and makes up to three attempts
 * over it with the same metadata and request. Each attempt opens a new call and copies its chunks
 * to standard output as they arrive, so text from a broken attempt stays ahead of the next
 * attempt's output. Failures to open and broken streams count against the same limit but differ in
 * pause and final message.
 */
#include <chrono>
#include <string>
#include <thread>

#include <unistd.h>

#include "api/tesmor.pb.h"
#include "cmd/client/commands.h"
#include "cmd/client/connection.h"
#include "cmd/client/metadata.h"
#include "cmd/client/params.h"
#include "cmd/client/response_decode.h"
#include "ending.h"
#include "output.h"

namespace tesmor {
namespace {

constexpr int maxRetries = 3;
constexpr std::chrono::milliseconds kPauseAfterOpenFailure{2000};
constexpr std::chrono::milliseconds kPauseAfterBrokenStream{1000};

enum class Attempt { kComplete, kOpenFailed, kStreamBroken };

// One attempt: opens the call, copies every chunk to standard output until the stream ends.
// The error of a failed attempt is in `status`.
Attempt RunAttempt(Connection* conn, const Metadata& metadata, const PushRequest& request,
                   Status* status) {
  Call call;
  if (!OpenStream(conn, kPushStreamPath, metadata, request, &call, status)) {
    return Attempt::kOpenFailed;
  }
  std::string raw;
  // The pieces of chunk can point into raw, so each chunk is written out before raw is handed to
  // the next Receive.
  DecodedResponse chunk;
  for (;;) {
    Received got = Receive(&call, &raw, status);
    if (got == Received::kEnd) return Attempt::kComplete;
    if (got == Received::kError) return Attempt::kStreamBroken;
    if (!DecodePushChunk(raw, &chunk)) {
      *status = FailUndecodable(&call, "PushStreamResponse");
      return Attempt::kStreamBroken;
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

  // Built once before the loop, so an unusable API key ends the process without using up an
  // attempt.
  Metadata metadata = ApiKeyMetadata();
  metadata["authorization"] = BasicCredential(params.Username, params.Password);

  PushRequest request;
  request.set_image(params.Image);
  request.set_username(params.Username);
  request.set_password(params.Password);

  for (int attempt = 1; attempt <= maxRetries; ++attempt) {
    WriteStdout("Push attempt " + std::to_string(attempt) + "/" + std::to_string(maxRetries) +
                "...\n");
    Status status;
    switch (RunAttempt(&conn, metadata, request, &status)) {
      case Attempt::kComplete:
        WriteStdout("Push complete.\n");
        CloseConnection(&conn);
        return;
      case Attempt::kOpenFailed:
        WriteStdout("Push error: " + StatusText(status) + "\n");
        if (attempt == maxRetries) Abort("Push failed after retries.");
        std::this_thread::sleep_for(kPauseAfterOpenFailure);
        break;
      case Attempt::kStreamBroken:
        WriteStdout("Stream receive error: " + StatusText(status) + "\n");
        std::this_thread::sleep_for(kPauseAfterBrokenStream);
        break;
    }
  }
  // Reached only when the third attempt broke mid-stream; a third failure to open has already
  // aborted in the switch.
  Abort("Stream receive failed after retries.");
}

}  // namespace tesmor
