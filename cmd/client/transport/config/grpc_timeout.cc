/*
 * Turns a remaining time into header text by trying units from finest to coarsest and taking the
 * first whose rounded-up count fits eight digits.
 */
#include "cmd/client/transport/config/grpc_timeout.h"

#include <cstdint>

namespace tesmor {

std::string GrpcTimeoutValue(std::chrono::nanoseconds left) {
  constexpr int64_t kMaxValue = 99'999'999;
  struct Unit {
    int64_t nanos;
    char name;
  };
  static constexpr Unit kUnits[] = {{1, 'n'},
                                    {1'000, 'u'},
                                    {1'000'000, 'm'},
                                    {1'000'000'000, 'S'},
                                    {60'000'000'000, 'M'},
                                    {3'600'000'000'000, 'H'}};
  int64_t ns = left.count();
  if (ns <= 0) return "1n";
  for (const Unit& u : kUnits) {
    // The remainder test rounds up without first adding to ns, a sum that could overflow near the
    // int64_t maximum.
    int64_t value = ns / u.nanos + (ns % u.nanos != 0);
    if (value <= kMaxValue) return std::to_string(value) + u.name;
  }
  return std::to_string(kMaxValue) + "H";
}

}  // namespace tesmor
