/*
 * Runs the commit command: it parses the parameters, opens the connection, sends one request and
 * writes out the streamed responses until the stream ends. Each response passes through Receive,
 * DecodeCommitResponse and Render in turn, with one buffer and one decoded struct reused across
 * rounds. A failed open, receive or decode goes to Abort, so the closing step at the end is
 * reached only after a normal end of stream.
 */
#include <string>
#include <string_view>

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

constexpr std::string_view kRuntimePrefix = "containerd://";

// Renders one response by its code; each rendering is one write of its whole text.
void Render(DecodedResponse* response) {
  static constexpr std::string_view kErrorPrefix = "Error: ";
  static constexpr std::string_view kLineFeed = "\n";
  std::vector<iovec>& pieces = response->msg;
  auto piece = [](std::string_view text) {
    return iovec{const_cast<char*>(text.data()), text.size()};
  };
  switch (response->code) {
    case 0:
    case 100:
      // The text goes out as received, with no line feed added; an empty message writes nothing.
      if (response->msg_size > 0) WritePieces(STDOUT_FILENO, &pieces);
      return;
    case 1:
      pieces.insert(pieces.begin(), piece(kErrorPrefix));
      pieces.push_back(piece(kLineFeed));
      WritePieces(STDERR_FILENO, &pieces);
      return;
    default: {
      // The pieces only point at their text, so this string has to live until WritePieces returns.
      // Code 7 with the text "hi" gives "[code 7] hi" and a line feed.
      const std::string prefix = "[code " + std::to_string(response->code) + "] ";
      pieces.insert(pieces.begin(), piece(prefix));
      pieces.push_back(piece(kLineFeed));
      WritePieces(STDOUT_FILENO, &pieces);
    }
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
  Status status;
  {
    // The inner block destroys the call before CloseConnection destroys the channel it was started
    // on.
    Call call;
    if (!OpenStream(&conn, kCommitStreamPath, metadata, request, &call, &status)) {
      Abort("CommitStream failed: " + StatusText(status));
    }
    std::string raw;
    DecodedResponse response;
    for (;;) {
      Received got = Receive(&call, &raw, &status);
      if (got == Received::kEnd) break;
      if (got == Received::kError) Abort("Stream recv failed: " + StatusText(status));
      if (!DecodeCommitResponse(raw, &response)) {
        status = FailUndecodable(&call, "CommitStreamResponse");
        Abort("Stream recv failed: " + StatusText(status));
      }
      Render(&response);
    }
  }
  CloseConnection(&conn);
}

}  // namespace tesmor
