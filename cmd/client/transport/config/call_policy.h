// What the service config says for one call: the method config that applies to its path and
// the policy the channel follows from it (deadline, message limits, retries, waitForReady).
// Pure; the channel calls these on the program's thread when a call starts.
#ifndef TESMOR_CMD_CLIENT_TRANSPORT_CONFIG_CALL_POLICY_H_
#define TESMOR_CMD_CLIENT_TRANSPORT_CONFIG_CALL_POLICY_H_

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "cmd/client/transport/config/service_config.h"
#include "cmd/client/transport/grpc_frames.h"

namespace tesmor {

/// What the service config says for one call (the defaults when nothing applies): its deadline
/// across all its attempts, the message limits, retries, and whether it waits for a connection.
struct CallPolicy {
  std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max();
  size_t max_request = SIZE_MAX;
  size_t max_response = kMaxReceiveMessage;
  std::optional<RetryPolicy> retry;
  bool wait_for_ready = false;
};

/// The method config of `config` that applies to `path` ("/Service/Method"), or null.
const MethodConfig* MethodConfigFor(const ServiceConfig& config, std::string_view path);

/// The policy `m` gives a call that started at `start` (null `m`: the defaults). A timeout is
/// taken up to kMaxConfigDuration; the response limit never rises above kMaxReceiveMessage.
CallPolicy PolicyFrom(const MethodConfig* m, std::chrono::steady_clock::time_point start);

}  // namespace tesmor

#endif  // TESMOR_CMD_CLIENT_TRANSPORT_CONFIG_CALL_POLICY_H_
