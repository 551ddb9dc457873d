// The one connection a command uses for its whole life.
//
// grpcClient builds the client's TLS identity and its TLS context; nothing touches the
// network until the first call, which resolves the service name, connects to port 6060
// (through a proxy when the environment says so), runs the TLS handshake and starts the
// HTTP/2 session. A later call reuses that link while it is still good and otherwise makes a
// fresh one (stream_call.h).
//
// A Connection lives on the stack of the command that opened it, on the program's one
// thread, and must not move while it is registered with CloseOnAbort.
#ifndef TESMOR_CMD_CLIENT_CONNECTION_H_
#define TESMOR_CMD_CLIENT_CONNECTION_H_

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "cmd/client/transport/h2_call.h"
#include "cmd/client/transport/tls_session.h"

namespace tesmor {

inline constexpr int kServicePort = 6060;

/// A live link to the service: the TLS session and the HTTP/2 session over it.
struct ServiceLink {
  TlsLink tls;
  H2Session h2;
  std::vector<uint8_t> buffer = std::vector<uint8_t>(64 * 1024);  // received TLS records
};

struct Connection {
  std::unique_ptr<TlsContext> tls;   // null once closed
  std::unique_ptr<ServiceLink> link;  // null until the first call, and after the link failed
};

/// Opens the connection; TLS set-up failures end the process (fatal log or abort), and a
/// TLS context that cannot be made aborts with "Failed to connect to gRPC server: ...".
Connection grpcClient(const std::string& secret, const std::string& key, const std::string& ca);

/// Registers `conn` to be closed first when the process aborts.
void CloseOnAbort(Connection* conn);

/// Closes the connection (once; later calls do nothing) and unregisters it from Abort.
void CloseConnection(Connection* conn);

}  // namespace tesmor

#endif  // TESMOR_CMD_CLIENT_CONNECTION_H_
