// Entry point of the tesmor client: start-up, then the subcommand and its flags.
#include <malloc.h>

#include <string>
#include <vector>

#include <google/protobuf/stubs/logging.h>

#include "api/tesmor.pb.h"
#include "cmd/client/command_flags.h"
#include "cmd/client/commands.h"
#include "cmd/client/flags.h"
#include "cmd/client/params.h"
#include "cmd/client/transport/trace.h"
#include "ending.h"
#include "init.h"

namespace tesmor {
namespace {

// Protobuf reports a string field that is not valid UTF-8 on standard error by itself; the
// receive that meets one reports it instead.
void DropProtobufLog(google::protobuf::LogLevel, const char*, int, const std::string&) {}

int Main(int argc, char** argv) {
  // Response messages come and go at the rate they arrive, each in a buffer of its own; the
  // allocator keeps the memory they give back instead of returning it to the system and
  // faulting it in again for the next ones (up to 40,000 page faults per GiB streamed).
  mallopt(M_TRIM_THRESHOLD, 64 << 20);
  mallopt(M_MMAP_THRESHOLD, 16 << 20);
  // Messages are put together by whichever thread drives the link (its own, or the reader's:
  // link.h), so both take their buffers from one arena: with an arena each, each kept buffers
  // of its own, and a push to a reader that keeps pausing peaked at 18.5 MiB, not 15.2.
  mallopt(M_ARENA_MAX, 1);
  OpenStandardDescriptors();
  InitTrace();
  google::protobuf::SetLogHandler(DropProtobufLog);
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
