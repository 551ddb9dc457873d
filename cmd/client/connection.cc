#include "cmd/client/connection.h"

#include <google/protobuf/message_lite.h>

#include "cmd/client/transport/proxy.h"
#include "cmd/client/transport/trace.h"
#include "ending.h"
#include "env.h"
#include "init.h"
#include "pkg/util/text.h"
#include "pkg/util/tls_config.h"

#ifndef TESMOR_VERSION
#define TESMOR_VERSION "dev"
#endif

namespace tesmor {
namespace {

void CloseFromAbort(void* arg) { CloseConnection(static_cast<Connection*>(arg)); }

// The server must select "h2" unless GRPC_ENFORCE_ALPN_ENABLED is "false" in any letter case.
bool AlpnRequired() { return Lower(Env("GRPC_ENFORCE_ALPN_ENABLED")) != "false"; }

}  // namespace

Connection grpcClient(const std::string& secret, const std::string& key, const std::string& ca) {
  // The first call's DNS queries go out now and are answered while the TLS context is built.
  // (Reading the certificate files on a thread of their own while OpenSSL builds its context
  // here took 7 ms more CPU and 3 ms longer: OpenSSL's first fetches of each algorithm, made
  // from two threads at once, contend.)
  ChannelOptions options{kServicePort, "tesmor/" TESMOR_VERSION,
                         StartLookups(ServiceName(), kServicePort)};
  auto tls = std::make_unique<TlsContext>();
  std::string err;
  if (!InitTlsContext(tls.get(), GetClientTlsConfig(secret, key, ca), AlpnRequired(), &err)) {
    Abort("Failed to connect to gRPC server: " + err);
  }
  if (TraceOn()) {
    TraceSettingsEvent e;
    e.service = tls->config.server_name;
    e.port = kServicePort;
    e.cert = CertSourcePath(secret, "cert/client.crt");
    e.key = CertSourcePath(key, "cert/client.key");
    e.ca = CertSourcePath(ca, "cert/root_ca.crt");
    const ProxySetting proxy = ProxyFromEnv();
    e.proxy_variable = proxy.variable;
    e.proxy_error = proxy.error;
    e.proxy = proxy.variable.empty() ? "" : proxy.proxy.display;
    e.proxy_credentials = !proxy.proxy.authorization.empty();
    e.no_proxy = proxy.no_proxy;
    TraceSettings(e);
  }
  Connection conn;
  conn.channel = NewChannel(std::move(tls), std::move(options));
  return conn;
}

bool OpenStream(Connection* conn, const char* path, const Metadata& metadata,
                const google::protobuf::MessageLite& request, Call* call, Status* err) {
  if (conn->channel == nullptr) {
    *err = Status{StatusCode::kUnavailable, "the connection is closed"};
    return false;
  }
  CallRequest call_request{path, {metadata.begin(), metadata.end()}, request.SerializeAsString()};
  return StartCall(conn->channel.get(), call_request, call, err);
}

Status FailUndecodable(Call* call, const char* message_name) {
  Status status{StatusCode::kInternal,
                std::string("cannot decode the received ") + message_name +
                    ": malformed message or a string field that is not valid UTF-8"};
  CancelCall(call, status);
  return status;
}

void CloseOnAbort(Connection* conn) { SetAbortCloseHook(CloseFromAbort, conn); }

void CloseConnection(Connection* conn) {
  SetAbortCloseHook(nullptr, nullptr);
  if (conn->channel == nullptr) return;
  CloseChannel(conn->channel.get());
  conn->channel.reset();
}

}  // namespace tesmor
