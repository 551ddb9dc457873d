/*
 * Turns a call's status into one line of text, taking the code's name from a fixed table.
 */
#include "cmd/client/transport/status.h"

namespace tesmor {

std::string StatusText(const Status& status) {
  // Indexed by the code's number, so the order must follow the enum.
  static constexpr const char* kNames[] = {
      "OK",         "Canceled",          "Unknown",          "InvalidArgument",
      "DeadlineExceeded", "NotFound",    "AlreadyExists",    "PermissionDenied",
      "ResourceExhausted", "FailedPrecondition", "Aborted",  "OutOfRange",
      "Unimplemented", "Internal",       "Unavailable",      "DataLoss",
      "Unauthenticated"};
  const int code = static_cast<int>(status.code);
  // The range check comes before the lookup, as an enum value can hold a number outside the table,
  // such as 17.
  std::string name = code >= 0 && code <= 16 ? kNames[code] : "Code(" + std::to_string(code) + ")";
  return "rpc error: code = " + name + " desc = " + status.message;
}

}  // namespace tesmor
