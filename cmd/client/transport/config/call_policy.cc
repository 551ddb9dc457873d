/*
 * Splits a call's path into service and method to find its config entry, then lays that entry's
 * set fields over CallPolicy's defaults.
 */
#include "cmd/client/transport/config/call_policy.h"

#include <algorithm>
#include <string>

namespace tesmor {

const MethodConfig* MethodConfigFor(const ServiceConfig& config, std::string_view path) {
  // "/Service/Method"
  const size_t slash = path.find('/', 1);
  // For "/S/M" slash is 2, giving "S" and "M". With no second slash the count wraps to a huge
  // value, so the service is all the rest and the method is empty.
  const std::string service(path.substr(1, slash - 1));
  const std::string method(slash == std::string_view::npos ? "" : path.substr(slash + 1));
  return FindMethodConfig(config, service, method);
}

CallPolicy PolicyFrom(const MethodConfig* m, std::chrono::steady_clock::time_point start) {
  CallPolicy policy;
  if (m == nullptr) return policy;
  if (m->timeout.has_value()) {
    // Capped before the addition, so a huge timeout cannot overflow the time point.
    policy.deadline = start + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                  std::min<std::chrono::nanoseconds>(*m->timeout, kMaxConfigDuration));
  }
  if (m->max_request_bytes.has_value()) policy.max_request = *m->max_request_bytes;
  if (m->max_response_bytes.has_value()) {
    policy.max_response = std::min<size_t>(policy.max_response, *m->max_response_bytes);
  }
  policy.retry = m->retry;
  policy.wait_for_ready = m->wait_for_ready.value_or(false);
  return policy;
}

}  // namespace tesmor
