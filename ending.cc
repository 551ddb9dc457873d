#include "ending.h"

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <execinfo.h>
#include <unistd.h>

#include "output.h"

namespace tesmor {
namespace {

CloseHook g_close_hook = nullptr;
void* g_close_arg = nullptr;

// The text a fatal log writes for `message` at the current local time.
std::string FatalLogLine(std::string_view message) {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &local);
  std::string line = stamp;
  line += message;
  line += '\n';
  return line;
}

// The first line of the panic text for `message`: a tab after each line feed inside it.
std::string PanicLine(std::string_view message) {
  std::string text = "panic: ";
  for (char c : message) {
    text += c;
    if (c == '\n') text += '\t';
  }
  text += '\n';
  return text;
}

}  // namespace

void Exit(int status) { std::_Exit(status); }

void UsageError(std::string_view line) {
  std::string text(line);
  text += '\n';
  WriteStdout(text);
  Exit(kExitFailure);
}

void FatalLog(std::string_view message) {
  WriteStderr(FatalLogLine(message));
  Exit(kExitFailure);
}

void SetAbortCloseHook(CloseHook hook, void* arg) {
  g_close_hook = hook;
  g_close_arg = arg;
}

void Abort(std::string_view message) {
  if (g_close_hook != nullptr) {
    CloseHook hook = g_close_hook;
    g_close_hook = nullptr;
    hook(g_close_arg);
  }
  // The trace: the program's own thread, innermost frame first. gRPC's threads run
  // only its transport and are left out.
  std::string text = PanicLine(message);
  text += "\nthread 1 [running]:\n";
  WriteStderr(text);
  void* frames[32];
  int depth = backtrace(frames, 32);
  backtrace_symbols_fd(frames, depth, STDERR_FILENO);
  Exit(kExitAbort);
}

std::string ErrnoText(int err) {
  std::string text = std::strerror(err);
  if (!text.empty()) {
    text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  }
  return text;
}

}  // namespace tesmor
