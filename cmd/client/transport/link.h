// A link: one connection to the service, its HTTP/2 session and the thread that serves them.
//
// Once a link is up, its thread (Serve) moves bytes between the socket and the session: it
// answers the service at once (PING and SETTINGS acknowledgements, GOAWAY) however long the
// reader takes over a message, while flow control holds the service back to what has been read
// (h2_session.h). A call's unread bytes are thus bounded by the window, and its memory by one
// message more.
//
// The lock's rules: a channel's links and its calls share one LinkLock. The session, its
// streams and every field marked "under the lock" are used only while holding it, by the
// link's thread and by the program's thread (starting streams, reading them). Whoever changes
// what a waiting reader may want notifies `changed`. Trace lines met under the lock are worded
// there and written after it is released (Locked), so that a slow standard error (a pager)
// never holds up the other thread.
#ifndef TESMOR_CMD_CLIENT_TRANSPORT_LINK_H_
#define TESMOR_CMD_CLIENT_TRANSPORT_LINK_H_

#include <unistd.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "cmd/client/transport/connect.h"
#include "cmd/client/transport/h2_session.h"
#include "cmd/client/transport/link_error.h"
#include "cmd/client/transport/tls_session.h"
#include "cmd/client/transport/trace.h"

namespace tesmor {

/// The lock a channel's links and calls share, and the wake-up of whoever waits on them.
struct LinkLock {
  std::mutex mu;
  std::condition_variable changed;  // a link's thread took in something, or a link died
};

/// Holds a LinkLock the way the lock's rules say: trace lines met meanwhile on this thread are
/// written once it is released (TraceHold).
class Locked {
 public:
  explicit Locked(LinkLock* lock) : held_(lock->mu) {}
  std::unique_lock<std::mutex>& held() { return held_; }

 private:
  TraceHold trace_;  // declared first, so it ends last: after the lock is released
  std::unique_lock<std::mutex> held_;
};

/// One connection to the service, its HTTP/2 session and the thread that serves them.
struct Link {
  LinkLock* lock = nullptr;  // the channel's; outlives the link
  std::unique_ptr<TlsLink> tls;
  std::unique_ptr<H2Session> h2;  // under the lock
  std::string unsent;        // session output the race began to write: the thread's first
  bool stop = false;         // under the lock: the thread is asked to end
  bool dead = false;         // under the lock: the connection is gone
  LinkError lost;            // under the lock: why, once dead
  bool closed_by_peer = false;  // under the lock: it ended by the service's close or reset
  int wake = -1;             // an eventfd that wakes the thread
  std::thread thread;
  ~Link() {
    if (wake >= 0) close(wake);
  }
};

/// Makes a link of the race's winner with `stream` queued on it, starts its thread, and waits
/// until the service's HTTP/2 settings arrive, by `deadline`. Null with the reason in `*err`
/// when the connection died first (WhyNoHttp2; `leaf` is our certificate, to say why it may
/// have been refused) or the deadline came (a kDeadline error naming `service`, "HOST:PORT").
/// Without the lock.
std::shared_ptr<Link> OpenLink(LinkLock* lock, RaceWinner won, const H2Headers& headers,
                               const std::shared_ptr<H2Stream>& stream, Deadline deadline,
                               const std::string& service, X509* leaf, LinkError* err);

/// Wakes the link's thread: something was queued for it to send.
void Wake(Link* l);

/// Marks the link dead for `why` and ends its open streams with Unavailable; `by_peer`: it
/// ended by the service's close or reset. Under the lock.
void Lose(Link* l, LinkError why, bool by_peer);

/// Ends a link's thread and lets go of the link (null: nothing). Without the lock.
void Retire(std::shared_ptr<Link> l);

}  // namespace tesmor

#endif  // TESMOR_CMD_CLIENT_TRANSPORT_LINK_H_
