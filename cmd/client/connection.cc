#include "cmd/client/connection.h"

#include <google/protobuf/message_lite.h>

#include <chrono>

#include "cmd/client/transport/proxy.h"
#include "cmd/client/transport/trace.h"
#include "ending.h"
#include "env.h"
#include "init.h"
#include "pkg/util/openssl_start.h"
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

// The longest the certificates' reading waits for the service's address, to start the first
// connection attempt before the trust anchors are read.
constexpr std::chrono::microseconds kEarlyAddressWait{500};

}  // namespace

Connection grpcClient(const std::string& secret, const std::string& key, const std::string& ca) {
  // The first call's DNS queries go out now and are answered while the TLS context is built.
  // Once the service's address is known, the first connection attempt starts, before the
  // certificates are read: its ClientHello goes out and the service works out its answer
  // while they are (StartEarly). The certificates' failures are still the first thing said:
  // the attempt says nothing until the first call's race takes it, and a TLS context that
  // could not be made is reported after them, as before. (Reading the certificate files on a
  // thread of their own while OpenSSL built its context took 7 ms more CPU and 3 ms longer:
  // OpenSSL's first fetches of each algorithm, made from two threads at once, contend.)
  ChannelOptions options{kServicePort, "tesmor/" TESMOR_VERSION,
                         StartLookups(ServiceName(), kServicePort), nullptr};
  StartOpenSsl();
  auto tls = std::make_unique<TlsContext>();
  ClientTlsConfig named;
  named.server_name = ServiceName();
  std::string err;
  const bool made = InitTlsContext(tls.get(), std::move(named), AlpnRequired(), &err);
  // The address is looked for again between the identity and the trust anchors when it was
  // not there yet, then waited for a little (getaddrinfo on its thread took 1.3 to 2.2 ms for
  // localhost, from /etc/hosts: a third of empty pushes had no address by then).
  const ProxySetting proxy = ProxyFromEnv();
  const auto start_early = [&](std::chrono::microseconds wait) {
    std::vector<Address> addresses;
    const auto by = std::chrono::steady_clock::now() + wait;
    if (made && options.early == nullptr && proxy.variable.empty() &&
        PeekResolve(options.started->job.get(), by, &addresses) && !addresses.empty()) {
      options.early = StartEarly(*tls, *Interleaved(addresses).front(), kServicePort, proxy);
    }
  };
  start_early(std::chrono::microseconds::zero());
  tls->config.identity = LoadIdentity(secret, key);
  start_early(kEarlyAddressWait);
  tls->config.trust = LoadTrust(ca);
  if (!made) Abort("Failed to connect to gRPC server: " + err);
  if (TraceOn()) {
    TraceSettingsEvent e;
    e.service = tls->config.server_name;
    e.port = kServicePort;
    e.cert = CertSourcePath(secret, "cert/client.crt");
    e.key = CertSourcePath(key, "cert/client.key");
    e.ca = CertSourcePath(ca, "cert/root_ca.crt");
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
