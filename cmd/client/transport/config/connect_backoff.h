// gRPC's connection back-off (doc/connection-backoff.md), for calls that wait for the
// connection to be ready (a service config's waitForReady): when a connection attempt fails,
// the next one starts 1 s after the first began, then 1.6 times later each time with +-20 %
// jitter, at most 120 s apart; each attempt is given at least 20 s to connect. Pure: the
// caller gives the time and the random number. One ConnectBackoff per attempt of a call
// (attempts.h), on the program's thread.
#ifndef TESMOR_CMD_CLIENT_TRANSPORT_CONFIG_CONNECT_BACKOFF_H_
#define TESMOR_CMD_CLIENT_TRANSPORT_CONFIG_CONNECT_BACKOFF_H_

#include <chrono>

namespace tesmor {

inline constexpr std::chrono::seconds kConnectBackoffInitial{1};
inline constexpr double kConnectBackoffMultiplier = 1.6;
inline constexpr double kConnectBackoffJitter = 0.2;
inline constexpr std::chrono::seconds kConnectBackoffMax{120};
inline constexpr std::chrono::seconds kMinConnectTimeout{20};

/// Where the schedule is; zero before the first attempt.
struct ConnectBackoff {
  std::chrono::nanoseconds backoff{0};
};

struct ConnectAttemptTimes {
  std::chrono::steady_clock::time_point connect_deadline;  // this attempt gives up then
  std::chrono::steady_clock::time_point next_start;        // the next attempt starts then
};

/// The times for a connection attempt that starts at `now` (the first one, or one that
/// starts at the previous attempt's next_start): next_start = now + backoff (the first
/// backoff 1 s with no jitter; then backoff x 1.6, at most 120 s, moved by up to +-20 % with
/// `uniform01` in [0, 1) picking where), connect_deadline = the later of next_start and now +
/// 20 s. Never fails.
ConnectAttemptTimes NextConnectAttempt(ConnectBackoff* b, std::chrono::steady_clock::time_point now,
                                       double uniform01);

}  // namespace tesmor

#endif  // TESMOR_CMD_CLIENT_TRANSPORT_CONFIG_CONNECT_BACKOFF_H_
