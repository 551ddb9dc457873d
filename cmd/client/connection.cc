#include "cmd/client/connection.h"

#include <cstdlib>
#include <thread>

#include <google/protobuf/stubs/logging.h>
#include <grpc/support/log.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/security/tls_certificate_provider.h>
#include <grpcpp/security/tls_credentials_options.h>
#include <grpcpp/support/channel_arguments.h>
#include <openssl/evp.h>

#include "cmd/client/proxy.h"
#include "cmd/client/server_verifier.h"
#include "ending.h"
#include "init.h"
#include "pkg/util/tls_config.h"

namespace tesmor {
namespace {

void DropGrpcLog(gpr_log_func_args*) {}
void DropProtobufLog(google::protobuf::LogLevel, const char*, int, const std::string&) {}

void CloseFromAbort(void* arg) { CloseConnection(static_cast<Connection*>(arg)); }

std::shared_ptr<grpc::ChannelCredentials> Credentials(const ClientTlsConfig& tls) {
  namespace gx = grpc::experimental;
  // The chain is verified by our own verifier against the whole pool; gRPC's handshaker is
  // only handed the service's CA, since parsing every system root there on each start-up
  // costs far more than the handshake itself.
  auto provider = std::make_shared<gx::StaticDataCertificateProvider>(
      tls.ca_pem,
      std::vector<gx::IdentityKeyCertPair>{{tls.private_key_pem, tls.cert_chain_pem}});
  gx::TlsChannelCredentialsOptions options;
  options.set_certificate_provider(provider);
  options.watch_root_certs();
  options.watch_identity_key_cert_pairs();
  options.set_verify_server_certs(false);
  options.set_check_call_host(false);
  options.set_certificate_verifier(
      NewServerVerifier(tls.server_name, TrustAnchors{tls.ca_certs, tls.system_roots}));
  return gx::TlsCredentials(options);
}

}  // namespace

void SilenceLibraryLogs() {
  gpr_set_log_verbosity(GPR_LOG_SEVERITY_ERROR);
  gpr_set_log_function(DropGrpcLog);
  google::protobuf::SetLogHandler(DropProtobufLog);
}

Connection grpcClient(const std::string& secret, const std::string& key, const std::string& ca) {
  ClientTlsConfig tls = GetClientTlsConfig(secret, key, ca);
  std::shared_ptr<grpc::ChannelCredentials> creds = Credentials(tls);

  Route route = ChooseRoute(tls.server_name, kServicePort);
  grpc::ChannelArguments args;
  // The TLS server name and the calls' :authority are the service name alone, whatever
  // address the target is.
  args.SetSslTargetNameOverride(tls.server_name);
  args.SetString(GRPC_ARG_DEFAULT_AUTHORITY, tls.server_name);
  // gRPC's own proxy lookup is off: the route is decided above, and a tunnel is asked for
  // directly from gRPC's HTTP CONNECT handshaker.
  args.SetInt(GRPC_ARG_ENABLE_HTTP_PROXY, 0);
  if (!route.tunnel_to.empty()) {
    args.SetString("grpc.http_connect_server", route.tunnel_to);
    if (!route.proxy_authorization.empty()) {
      args.SetString("grpc.http_connect_headers",
                     "Proxy-Authorization:" + route.proxy_authorization);
    }
  }
  Connection conn;
  conn.channel = grpc::CreateCustomChannel(route.target, creds, args);
  if (!conn.channel) Abort("Failed to connect to gRPC server: cannot create a channel");
  return conn;
}

void CloseOnAbort(Connection* conn) { SetAbortCloseHook(CloseFromAbort, conn); }

void CloseConnection(Connection* conn) {
  SetAbortCloseHook(nullptr, nullptr);
  conn->channel.reset();
}

void PauseReconnecting(Connection* conn, std::chrono::milliseconds pause) {
  const auto deadline = std::chrono::system_clock::now() + pause;
  if (!conn->channel) {
    std::this_thread::sleep_until(deadline);
    return;
  }
  // Watching the state drives the channel's reconnection while we wait.
  while (std::chrono::system_clock::now() < deadline) {
    grpc_connectivity_state state = conn->channel->GetState(/*try_to_connect=*/true);
    conn->channel->WaitForStateChange(state, deadline);
  }
  // The back-off between reconnection attempts grows (1 s, 1.6 s, 2.6 s, ...), so its next
  // attempt may fall well after the pause: start one now, so that a service that came back
  // during the pause is reached by the next call.
  grpc::experimental::ChannelResetConnectionBackoff(conn->channel.get());
}

Metadata ApiKeyMetadata() {
  const char* key = std::getenv("TESMOR_API_KEY");
  if (key == nullptr || *key == '\0') FatalLog("$TESMOR_API_KEY is not defined");
  return Metadata{{"api-key", key}};
}

std::string BasicCredential(std::string_view username, std::string_view password) {
  std::string plain = std::string(username) + ":" + std::string(password);
  std::string encoded(4 * ((plain.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(encoded.data()),
                          reinterpret_cast<const unsigned char*>(plain.data()),
                          static_cast<int>(plain.size()));
  encoded.resize(static_cast<size_t>(n));
  return "Basic " + encoded;
}

}  // namespace tesmor
