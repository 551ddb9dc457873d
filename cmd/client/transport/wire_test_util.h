// Helpers shared by the transport's unit tests: gzip members and framed messages with a
// chosen flag byte, as a service may send them.
#ifndef TESMOR_CMD_CLIENT_TRANSPORT_WIRE_TEST_UTIL_H_
#define TESMOR_CMD_CLIENT_TRANSPORT_WIRE_TEST_UTIL_H_

#include <zlib.h>

#include <cstdint>
#include <string>

#include "cmd/client/transport/grpc_frames.h"

namespace tesmor::wire_test {

/// `data` as one gzip member.
inline std::string Gzip(const std::string& data) {
  z_stream z{};
  deflateInit2(&z, Z_BEST_SPEED, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&z, data.size()) + 32, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

/// `payload` framed as one message whose flag byte is `flag` (1: compressed).
inline std::string Flagged(uint8_t flag, const std::string& payload) {
  std::string m = FrameMessage(payload);
  m[0] = static_cast<char>(flag);
  return m;
}

}  // namespace tesmor::wire_test

#endif  // TESMOR_CMD_CLIENT_TRANSPORT_WIRE_TEST_UTIL_H_
