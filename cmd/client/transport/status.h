// The outcome of a call in gRPC's terms: a status code and a description. The codes are
// gRPC's own numbers, so a code that the service sends is kept as it came.
#ifndef TESMOR_CMD_CLIENT_TRANSPORT_STATUS_H_
#define TESMOR_CMD_CLIENT_TRANSPORT_STATUS_H_

#include <string>

namespace tesmor {

enum class StatusCode : int {
  kOk = 0,
  kCancelled = 1,
  kUnknown = 2,
  kInvalidArgument = 3,
  kDeadlineExceeded = 4,
  kNotFound = 5,
  kAlreadyExists = 6,
  kPermissionDenied = 7,
  kResourceExhausted = 8,
  kFailedPrecondition = 9,
  kAborted = 10,
  kOutOfRange = 11,
  kUnimplemented = 12,
  kInternal = 13,
  kUnavailable = 14,
  kDataLoss = 15,
  kUnauthenticated = 16,
};

struct Status {
  StatusCode code = StatusCode::kOk;
  std::string message;
  bool ok() const { return code == StatusCode::kOk; }
};

/// "rpc error: code = NAME desc = DESCRIPTION", with the standard name of the code (e.g.
/// "Unavailable", "Canceled"), or "Code(N)" for a number that names no code.
std::string StatusText(const Status& status);

}  // namespace tesmor

#endif  // TESMOR_CMD_CLIENT_TRANSPORT_STATUS_H_
