#include "cmd/client/connection.h"

#include <strings.h>

#include <cstdlib>

#include "ending.h"
#include "pkg/util/tls_config.h"

namespace tesmor {
namespace {

void CloseFromAbort(void* arg) { CloseConnection(static_cast<Connection*>(arg)); }

// The server must select "h2" unless GRPC_ENFORCE_ALPN_ENABLED is "false" in any letter case.
bool AlpnRequired() {
  const char* value = std::getenv("GRPC_ENFORCE_ALPN_ENABLED");
  return value == nullptr || strcasecmp(value, "false") != 0;
}

}  // namespace

Connection grpcClient(const std::string& secret, const std::string& key, const std::string& ca) {
  Connection conn;
  conn.tls = std::make_unique<TlsContext>();
  std::string err;
  if (!InitTlsContext(conn.tls.get(), GetClientTlsConfig(secret, key, ca), AlpnRequired(), &err)) {
    Abort("Failed to connect to gRPC server: " + err);
  }
  return conn;
}

void CloseOnAbort(Connection* conn) { SetAbortCloseHook(CloseFromAbort, conn); }

void CloseConnection(Connection* conn) {
  SetAbortCloseHook(nullptr, nullptr);
  conn->link.reset();
  conn->tls.reset();
}

}  // namespace tesmor
