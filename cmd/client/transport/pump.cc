#include "cmd/client/transport/pump.h"

#include <string_view>

namespace tesmor {

PumpStep PumpOnce(TlsLink* tls, PumpState* p, uint8_t* buf, size_t size,
                  const std::function<void(const uint8_t*, size_t)>& feed) {
  PumpStep step;
  std::string write_error;
  bool write_failed = false;
  if (p->Pending()) {
    const ssize_t n =
        TlsWriteSome(tls, std::string_view(p->out).substr(p->out_sent), &p->write_want, &write_error);
    if (n < 0) write_failed = true;
    if (n > 0) {
      p->out_sent += static_cast<size_t>(n);
      step.wrote = true;
    }
  }
  // Everything that has arrived, up to the buffer, is read before it is handed over, so the
  // session (and whoever waits on it) is fed once per batch rather than once per TLS record.
  std::string read_error;
  ssize_t last = 0;
  while (step.read < size &&
         (last = TlsReadSome(tls, buf + step.read, size - step.read, &p->read_want,
                             &read_error)) > 0) {
    step.read += static_cast<size_t>(last);
  }
  if (step.read > 0) feed(buf, step.read);
  if (write_failed) {
    step.failed = true;
    step.why = last < 0 && tls->got_alert ? read_error : write_error;
  } else if (last < 0) {
    step.failed = true;
    step.why = read_error;
  }
  return step;
}

}  // namespace tesmor
