// The three ways a run of the program ends early, declared once.
//
// - Usage error: a one-line message on standard output, status 1.
// - Fatal log: "YYYY/MM/DD HH:MM:SS message" (local time) on standard error, status 1. Used for
//   failures of the local environment: home directory, certificate files, key pair, system roots.
// - Abort: closes the running command's connection (if one is registered), then writes
//   "panic: message" (a tab after every line feed inside it) and a line feed to standard error,
//   then a blank line, "thread 1 [running]:" and the program's call chain as function names,
//   innermost first, ending at main; status 2. Used for failures of the command flow.
//   The function that called Abort is always named, with its file and line, even in a build
//   whose symbol table was stripped; its callers are named from the program's own symbol
//   table, and a stripped build says so in one line instead. No address is ever printed.
//
// None of them returns; the process ends at once without running destructors. In a build
// with AddressSanitizer, LeakSanitizer checks the process for leaks first.
#ifndef TESMOR_ENDING_H_
#define TESMOR_ENDING_H_

#include <source_location>
#include <string>
#include <string_view>

namespace tesmor {

inline constexpr int kExitOk = 0;
inline constexpr int kExitFailure = 1;  // usage error, fatal log
inline constexpr int kExitAbort = 2;    // abort; also flag-parser errors

/// Writes `line` and a line feed to standard output and exits with kExitFailure.
[[noreturn]] void UsageError(std::string_view line);

/// Writes the time-stamped `message` to standard error and exits with kExitFailure.
[[noreturn]] void FatalLog(std::string_view message);

/// Closes the registered connection, writes the panic text and the trace to standard error,
/// exits with kExitAbort. `where` is the caller, the innermost frame of the trace.
[[noreturn]] void Abort(std::string_view message,
                        std::source_location where = std::source_location::current());

/// Ends the process with `status` at once, without running destructors. Sanitizer builds run
/// LeakSanitizer's check first (a leak then ends the process with LeakSanitizer's status).
[[noreturn]] void Exit(int status);

/// Registers what Abort runs first to close the running command's connection; nullptr clears.
/// The command that opens a connection registers it and clears it after closing it.
using CloseHook = void (*)(void* arg);
void SetAbortCloseHook(CloseHook hook, void* arg);

/// The system's description of `err` in lower case, e.g. "no such file or directory".
std::string ErrnoText(int err);

}  // namespace tesmor

#endif  // TESMOR_ENDING_H_
