// The client's channel to the service: what one call needs, from the name to its status. It
// holds the TLS context, the service config in use, the lookups' answers and the link (one
// connection and its HTTP/2 session); commands only start calls, read their messages and
// cancel them.
//
// The units below it, each with one job: resolve.h (the lookups and the order addresses are
// tried in), connect.h (the connection race, through the proxy and TLS), link.h (a link and
// its serving thread), h2_session.h (the HTTP/2 session and its streams), attempts.h (the
// ways a call is tried again and how its end is decided), config/ (the service config).
//
// A channel is made with its first lookups already under way (StartLookups, sent before the
// TLS context is built, so that DNS answers while the certificates are read); the first call
// takes their answers and makes the link, and later calls reuse that link while it is good,
// otherwise make a fresh one.
//
// Thread rules: every function here is called from one thread, the program's; the link's
// thread is the channel's business. A Channel must outlive its calls.
#ifndef TESMOR_CMD_CLIENT_TRANSPORT_CHANNEL_H_
#define TESMOR_CMD_CLIENT_TRANSPORT_CHANNEL_H_

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "cmd/client/transport/attempts.h"
#include "cmd/client/transport/connect.h"
#include "cmd/client/transport/resolve.h"
#include "cmd/client/transport/status.h"
#include "cmd/client/transport/tls_session.h"

namespace tesmor {

struct Channel;

/// What a channel is made with besides its TLS context.
struct ChannelOptions {
  int port = 0;            // the service's port; the host is the TLS context's server name
  std::string user_agent;  // e.g. "tesmor/1.0"
  std::shared_ptr<Lookups> started;  // the first call's lookups (StartLookups), if started
  EarlyAttemptPtr early;             // the first connection attempt (StartEarly), if started
};

/// Owns a channel; deleting it closes it first (CloseChannel).
struct ChannelDeleter {
  void operator()(Channel* channel) const;
};
using ChannelPtr = std::unique_ptr<Channel, ChannelDeleter>;

/// Makes an idle channel; nothing touches the network but the lookups in `options.started`
/// and the attempt in `options.early` until the first call, whose race takes that attempt.
/// `tls` must be ready (InitTlsContext).
ChannelPtr NewChannel(std::unique_ptr<TlsContext> tls, ChannelOptions options);

/// What a call sends: the method's path ("/Service/Method"), the metadata (lower-case keys)
/// and the one request message, serialized.
struct CallRequest {
  std::string path;
  std::vector<std::pair<std::string, std::string>> metadata;
  std::string message;
};

/// Starts `request` on the channel's link, connecting first when there is no good one (which
/// resolves the name and looks up the service config DNS publishes for it), and half-closes.
/// Fails only when no connection could be had (the name, every address, the proxy, TLS, or a
/// service that does not start HTTP/2 within the attempt's deadline) or the service config
/// is invalid: false with Unavailable and the reason in `err`; also DeadlineExceeded when the
/// call's deadline passed first, ResourceExhausted for a request over the config's limit.
bool StartCall(Channel* channel, const CallRequest& request, Call* call, Status* err);

enum class Received { kMessage, kEnd, kError };

/// Waits for the call's next response message and puts its bytes in `*msg` (whose old
/// buffer is reused). kEnd: the service ended the call with OK.
/// kError: the call failed (the service's status, a broken stream or connection, a message
/// that cannot be read); the status is in `err`. Tries the call again where attempts.h says.
Received Receive(Call* call, std::string* msg, Status* err);

/// Ends the call now (RST_STREAM CANCEL) as `status` says, e.g. for a response that cannot
/// be decoded; a later Receive reports `status` (attempts.h: a call's end).
void CancelCall(Call* call, const Status& status);

/// Closes the channel: cancels what is open, lets its link's thread send what is queued (for
/// at most a second), ends it and closes the connection. Calls must not be used afterwards.
/// Closing twice does nothing.
void CloseChannel(Channel* channel);

}  // namespace tesmor

#endif  // TESMOR_CMD_CLIENT_TRANSPORT_CHANNEL_H_
