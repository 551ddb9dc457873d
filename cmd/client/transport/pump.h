// One step of moving an HTTP/2 session's bytes over its TLS connection: write what is queued,
// read what has arrived, hand it to the session. The connection race (connect.cc) drives a new
// session with it until the service's SETTINGS arrive, and a link's thread (link.cc) drives an
// established one with it; each takes the session's output and feeds its input as its own
// locking says. Never waits: the caller polls with the wants it keeps.
#ifndef TESMOR_CMD_CLIENT_TRANSPORT_PUMP_H_
#define TESMOR_CMD_CLIENT_TRANSPORT_PUMP_H_

#include <poll.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "cmd/client/transport/tls_session.h"

namespace tesmor {

/// The output being written and what the socket waits for.
struct PumpState {
  std::string out;      // session output, written from out_sent on; TLS retries a write
  size_t out_sent = 0;  // with the same bytes, so they stay until written
  TlsWant read_want = POLLIN;
  TlsWant write_want = POLLOUT;

  bool Pending() const { return out_sent < out.size(); }
};

struct PumpStep {
  bool wrote = false;  // some output went out
  size_t read = 0;     // bytes read and fed
  bool failed = false;  // the connection failed; why in `why`
  std::string why;
};

/// Writes the pending output once (as much as the socket takes now), then reads what has
/// arrived into `buf` (up to `size`) and hands it to `feed`. A failed write is given up only
/// after what arrived was read and fed: the service's status, or the alert of a service that
/// refused the client certificate, says more than the failed write does, and then the alert is
/// the step's reason.
PumpStep PumpOnce(TlsLink* tls, PumpState* p, uint8_t* buf, size_t size,
                  const std::function<void(const uint8_t*, size_t)>& feed);

}  // namespace tesmor

#endif  // TESMOR_CMD_CLIENT_TRANSPORT_PUMP_H_
