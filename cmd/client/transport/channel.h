// The client's channel to the service: everything one call needs, from the name to the
// message, in one unit. Resolving the name, racing connection attempts (directly or through
// the HTTPS proxy), TLS, the HTTP/2 session, the deadline of each connection attempt, and
// the pacing of the response to the reader all live here; commands only start calls, read
// their messages and cancel them.
//
// A channel starts idle; the first call makes its link (a connection and its HTTP/2
// session), and later calls reuse that link while it is good, otherwise make a fresh one.
// Once a link is up, a thread of the channel's own serves it: it answers the service at once
// (PING and SETTINGS acknowledgements, GOAWAY) however long the reader takes over a message,
// while flow control holds the service back to what has been read (h2_session.h). A call's
// unread bytes are thus bounded by the window, and its memory by one message more.
//
// Thread rules: every function here is called from one thread, the program's; the link's
// thread is the channel's business. A Channel must outlive its calls.
//
// Trying a call again has four layers; channel.cc's TryAgain is where a reader sees them in
// order: a request the service refused unprocessed is sent again at once and unseen (RFC 9113
// 8.7); the service config's retry policy; waitForReady, which keeps an attempt trying to
// connect; and, above the channel, the push command's own attempts.
#ifndef TESMOR_CMD_CLIENT_TRANSPORT_CHANNEL_H_
#define TESMOR_CMD_CLIENT_TRANSPORT_CHANNEL_H_

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "cmd/client/transport/grpc_frames.h"
#include "cmd/client/transport/h2_session.h"
#include "cmd/client/transport/link_error.h"
#include "cmd/client/transport/resolve.h"
#include "cmd/client/transport/config/retry.h"
#include "cmd/client/transport/config/service_config.h"
#include "cmd/client/transport/status.h"
#include "cmd/client/transport/tls_session.h"

namespace tesmor {

struct Channel;
struct Link;
struct H2Stream;

/// What a channel is made with besides its TLS context.
struct ChannelOptions {
  int port = 0;            // the service's port; the host is the TLS context's server name
  std::string user_agent;  // e.g. "tesmor/1.0"
  std::shared_ptr<Lookups> started;  // the first call's lookups (StartLookups), if started
};

/// Owns a channel; deleting it closes it first (CloseChannel).
struct ChannelDeleter {
  void operator()(Channel* channel) const;
};
using ChannelPtr = std::unique_ptr<Channel, ChannelDeleter>;

/// Makes an idle channel; nothing touches the network yet but the lookups in
/// `options.started`. `tls` must be ready (InitTlsContext).
ChannelPtr NewChannel(std::unique_ptr<TlsContext> tls, ChannelOptions options);

/// What a call sends: the method's path ("/Service/Method"), the metadata (lower-case keys)
/// and the one request message, serialized.
struct CallRequest {
  std::string path;
  std::vector<std::pair<std::string, std::string>> metadata;
  std::string message;
};

/// What the service config that DNS published says for one call (nothing when there is
/// none): its deadline across all its attempts, the message limits, retries, and whether it
/// waits for a connection.
struct CallPolicy {
  Deadline deadline = Deadline::max();
  size_t max_request = SIZE_MAX;
  size_t max_response = kMaxReceiveMessage;
  std::optional<RetryPolicy> retry;
  bool wait_for_ready = false;
};

/// One call: its policy, its current attempt's stream and how far its response has been read.
struct Call {
  Channel* channel = nullptr;
  CallPolicy policy;
  H2Headers headers;   // the request headers every attempt sends
  std::string framed;  // the request message, framed
  RetryState retry;
  bool committed = false;  // a response message arrived: never tried again
  int refused_sends = 0;   // sends the service refused unprocessed, sent again transparently
  // The current attempt.
  std::shared_ptr<Link> link;
  std::shared_ptr<H2Stream> stream;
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
/// that cannot be read); the status is in `err`.
Received Receive(Call* call, std::string* msg, Status* err);

/// Ends the call now (RST_STREAM CANCEL) as `status` says, e.g. for a response that cannot
/// be decoded.
void CancelCall(Call* call, const Status& status);

/// Closes the channel: cancels what is open, lets its link's thread send what is queued (for
/// at most a second), ends it and closes the connection. Calls must not be used afterwards.
/// Closing twice does nothing.
void CloseChannel(Channel* channel);

}  // namespace tesmor

#endif  // TESMOR_CMD_CLIENT_TRANSPORT_CHANNEL_H_
