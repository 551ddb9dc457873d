// The one connection a command uses for its whole life, and the calls made on it.
//
// grpcClient sends the DNS queries for the service first (its addresses and the service config
// published for it), then builds the client's TLS identity and its TLS context while they are
// answered, and makes the channel (transport/channel.h); the first call takes the answers and
// connects. Each call carries
// the command's metadata and one request message; its responses are read with Receive.
//
// A Connection lives on the stack of the command that opened it, on the program's one
// thread, and must not move while it is registered with CloseOnAbort.
#ifndef TESMOR_CMD_CLIENT_CONNECTION_H_
#define TESMOR_CMD_CLIENT_CONNECTION_H_

#include <memory>
#include <string>

#include "cmd/client/metadata.h"
#include "cmd/client/transport/channel.h"

namespace google::protobuf {
class MessageLite;
}

namespace tesmor {

inline constexpr int kServicePort = 6060;
inline constexpr char kCommitStreamPath[] = "/TesmorService/CommitStream";
inline constexpr char kPushStreamPath[] = "/TesmorService/PushStream";

struct Connection {
  ChannelPtr channel;  // null once closed
};

/// Opens the connection; TLS set-up failures end the process (fatal log or abort), and a
/// TLS context that cannot be made aborts with "Failed to connect to gRPC server: ...".
Connection grpcClient(const std::string& secret, const std::string& key, const std::string& ca);

/// Starts a call of `path` with `metadata` and `request` as its one message. False with
/// code Unavailable in `err` when no connection could be had.
bool OpenStream(Connection* conn, const char* path, const Metadata& metadata,
                const google::protobuf::MessageLite& request, Call* call, Status* err);

/// Ends a call whose response could not be decoded: cancels it and returns the Internal
/// status that stands for the failed receive.
Status FailUndecodable(Call* call, const char* message_name);

/// Registers `conn` to be closed first when the process aborts.
void CloseOnAbort(Connection* conn);

/// Closes the connection (once; later calls do nothing) and unregisters it from Abort.
void CloseConnection(Connection* conn);

}  // namespace tesmor

#endif  // TESMOR_CMD_CLIENT_CONNECTION_H_
