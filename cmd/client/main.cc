// Entry point of the tesmor client: start-up, then the subcommand and its flags.
#include <malloc.h>

#include <string>
#include <vector>

#include "api/tesmor.pb.h"
#include "cmd/client/command_flags.h"
#include "cmd/client/commands.h"
#include "cmd/client/connection.h"
#include "cmd/client/flags.h"
#include "cmd/client/params.h"
#include "ending.h"
#include "init.h"

namespace tesmor {
namespace {

// gRPC allocates and frees a buffer of up to a message's size for every message it reads.
// With glibc's defaults each such buffer is a fresh mmap (or trimmed heap) whose pages fault
// in anew, which tripled the CPU cost of a stream; keeping them in the heap avoids that.
void KeepStreamBuffersInHeap() {
  mallopt(M_MMAP_THRESHOLD, 32 << 20);
  mallopt(M_TRIM_THRESHOLD, 64 << 20);
}

int Main(int argc, char** argv) {
  SilenceLibraryLogs();
  KeepStreamBuffersInHeap();
  StartUp();
  // Registers the schema's descriptors with the protocol library before any argument is read.
  (void)CommitRequest::descriptor();

  if (argc < 2) UsageError("Expected 'commit' or 'push' subcommands.");
  FlagSet commit = NewCommandFlags("commit");
  FlagSet push = NewCommandFlags("push");
  const std::string command = argv[1];
  const std::vector<std::string> args(argv + 2, argv + argc);
  FlagSet* set = nullptr;
  if (command == "push") {
    set = &push;
  } else if (command == "commit") {
    set = &commit;
  } else {
    UsageError("Unknown command: " + command);
  }
  ParseFlagsOrExit(set, args);
  const std::string raw = getParam(FlagValue(*set, "param"));
  const std::string& secret = FlagValue(*set, "secret");
  const std::string& key = FlagValue(*set, "key");
  const std::string& ca = FlagValue(*set, "ca");
  if (set == &push) {
    runPush(secret, key, ca, raw);
  } else {
    runCommit(secret, key, ca, raw);
  }
  return kExitOk;
}

}  // namespace
}  // namespace tesmor

int main(int argc, char** argv) { tesmor::Exit(tesmor::Main(argc, argv)); }
