// The one connection a command uses for its whole life, and the metadata its calls carry.
//
// grpcClient builds the client's TLS identity, wraps it as gRPC credentials and creates an
// idle channel to ServiceName():6060; nothing touches the network until the first call.
// The server's certificate chain and name are checked by the program itself against the
// trusted roots (system roots plus the CA source) and the certificate's DNS names only.
#ifndef TESMOR_CMD_CLIENT_CONNECTION_H_
#define TESMOR_CMD_CLIENT_CONNECTION_H_

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include <grpcpp/channel.h>

namespace tesmor {

inline constexpr int kServicePort = 6060;

struct Connection {
  std::shared_ptr<grpc::Channel> channel;  // null once closed
};

/// Outgoing call metadata: lowercase keys, one value each.
using Metadata = std::map<std::string, std::string>;

/// Silences gRPC's and protobuf's own logging, so standard error carries only the program's
/// text. Runs before any gRPC object exists.
void SilenceLibraryLogs();

/// Opens the connection; TLS set-up failures end the process (fatal log or abort), and a
/// channel that cannot be created aborts with "Failed to connect to gRPC server: ...".
Connection grpcClient(const std::string& secret, const std::string& key, const std::string& ca);

/// Registers `conn` to be closed first when the process aborts.
void CloseOnAbort(Connection* conn);

/// Closes the connection (once; later calls do nothing) and unregisters it from Abort.
void CloseConnection(Connection* conn);

/// Keeps the channel reconnecting for `pause` (a plain sleep would let reconnection stall),
/// then has it try again at once rather than at the end of its back-off.
void PauseReconnecting(Connection* conn, std::chrono::milliseconds pause);

/// The metadata every call carries: "api-key" from $TESMOR_API_KEY. Ends the process with a
/// fatal log "$TESMOR_API_KEY is not defined" when it is unset or empty.
Metadata ApiKeyMetadata();

/// "Basic " and the standard Base64 of "username:password".
std::string BasicCredential(std::string_view username, std::string_view password);

}  // namespace tesmor

#endif  // TESMOR_CMD_CLIENT_CONNECTION_H_
