// Scenario files: what the stand-in service answers, call by call.
//
//   # comment; blank lines ignored (leading blanks before any line are allowed)
//   commit                 begins the script for the next CommitStream call
//   push                   begins the script for the next PushStream call (each push attempt
//                          is one call)
//   send CODE TEXT         commit: a CommitStreamResponse {code: CODE, msg: TEXT}
//   send TEXT              push: a PushStreamResponse {msg: TEXT}
//   sendn N [CODE]         a response whose msg is N bytes of 'x' (commit: code CODE, default 0;
//                          push takes no CODE); the encoded message is a few bytes longer than N
//   sleep MS               pause MS milliseconds (at most a day; sendn N at most 64 MiB)
//   end ok                 end the call with status OK (the default when a script has no end)
//   end status CODE DESC   end the call with that status: CODE a number 0-16 or a code name
//                          (Unavailable, PermissionDenied, PERMISSION_DENIED: case and
//                          underscores do not matter); DESC the rest of the line, with the
//                          escapes of TEXT; it may be empty
//   end cancel             break the stream: the server cancels the call
//   end exit               the stand-in process exits at once (status 0), dropping the
//                          connection
//
// TEXT is the rest of the line after the single space that follows the keyword (or the code),
// with the escapes \n \r \t \\ \xHH; any other backslash sequence is an error. "\xff" gives a
// byte that is not valid UTF-8: a commit message holding it is still sent as it is.
//
// Scripts of a method are used in file order, one per call; when they run out the last one is
// played again for every further call. A method without any script plays a default (see
// default_script.h). Nothing may follow an end line in the same script.
#ifndef TESMOR_STAND_IN_SCENARIO_H_
#define TESMOR_STAND_IN_SCENARIO_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tesmor::standin {

struct Step {
  enum class Kind { kSend, kSleep, kEndOk, kEndStatus, kEndCancel, kEndExit };
  Kind kind = Kind::kEndOk;
  int32_t code = 0;  // kSend: the commit response's code; kEndStatus: the gRPC status code
  std::string text;  // kSend: the msg bytes; kEndStatus: the status description
  int64_t ms = 0;    // kSleep: milliseconds
  int64_t fill = 0;  // kSend: the msg goes on with this many bytes of 'x' (sendn)

  bool operator==(const Step&) const = default;
};

/// One call's script: its steps, always ending in exactly one end step.
struct Script {
  std::vector<Step> steps;
};

struct Scenario {
  std::vector<Script> commit;
  std::vector<Script> push;
};

/// Parses a scenario file's text. On error returns false with `err` set to
/// "line N: what is wrong"; `out` is then unspecified.
bool ParseScenario(std::string_view text, Scenario* out, std::string* err);

/// The msg bytes of a send step: its text, then `fill` bytes of 'x'. Made only when the step
/// is played, so a parsed scenario takes no more memory than its text, whatever it sends.
std::string SendText(const Step& step);

/// Resolves the escapes of a TEXT argument; false with `err` set on a bad escape.
bool Unescape(std::string_view text, std::string* out, std::string* err);

/// A status code given as a number 0-16 or a code name; false when it is neither.
bool ParseStatusCode(std::string_view word, int* code);

/// The script for call number `index` (0-based) among `scripts`, which must not be empty:
/// scripts are taken in order and the last one repeats.
const Script& ScriptForCall(const std::vector<Script>& scripts, size_t index);

}  // namespace tesmor::standin

#endif  // TESMOR_STAND_IN_SCENARIO_H_
