// A link: one connection to the service, its HTTP/2 session and the thread that serves them.
//
// Whoever drives a link moves its bytes between the socket and the session: it writes what the
// session queued, reads what arrived and feeds it, and answers the service at once (PING and
// SETTINGS acknowledgements, GOAWAY). Its thread (Serve) drives it from the start. A reader
// whose stream has nothing ready drives it instead (ReaderTurn) rather than sleeping until the
// thread has news: the thread stands aside, and the reader keeps the socket from one message
// to the next, so a stream costs no wake-up per message (waking the reader for each 64 KiB
// message cost a fifth of the client's CPU). The thread takes the link back once it is over,
// when the reader has let go of the socket for kReaderAway (the command is writing a message
// to a slow pipe, say) or after waiting longer than that for the service, and when something
// else was queued for sending. Flow control holds the service
// back to what has been read (h2_session.h), so a call's unread bytes are bounded by the
// window, and its memory by one message more.
//
// The lock's rules: a channel's links and its calls share one LinkLock. The session, its
// streams and every field marked "under the lock" are used only while holding it, by the
// link's thread and by the program's thread (starting streams, reading them). `io` belongs to
// whoever drives the link; the lock hands it over. Whoever changes what a waiting reader may
// want notifies `changed`. Trace lines met under the lock are worded there and written after
// it is released (Locked), so that a slow standard error (a pager) never holds up the other
// thread.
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
#include "cmd/client/transport/pump.h"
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

/// How long the reader may leave the socket before the link's thread takes it back.
inline constexpr std::chrono::milliseconds kReaderAway{5};

/// The socket's side of a link: what is being written, what the socket waits for, the read
/// buffer. Used only by whoever drives the link.
struct LinkIo {
  PumpState pump;
  std::unique_ptr<uint8_t[]> buf;  // what one turn reads, record after record
  std::chrono::steady_clock::time_point write_since;  // when pending output last moved
};

/// Who is to drive a link.
enum class Driver { kThread, kReader };

/// One connection to the service, its HTTP/2 session and the thread that serves them.
struct Link {
  LinkLock* lock = nullptr;  // the channel's; outlives the link
  std::unique_ptr<TlsLink> tls;
  std::unique_ptr<H2Session> h2;  // under the lock
  LinkIo io;                 // the race's unsent output first (RaceWinner::unsent)
  bool stop = false;         // under the lock: the thread is asked to end
  bool dead = false;         // under the lock: the connection is gone
  LinkError lost;            // under the lock: why, once dead
  bool closed_by_peer = false;  // under the lock: it ended by the service's close or reset
  int wake = -1;             // an eventfd that wakes whoever drives the link
  Driver driver = Driver::kThread;  // under the lock: who is asked to drive it
  bool thread_aside = false;        // under the lock: the thread let go of the socket
  bool reader_driving = false;      // under the lock: the reader is using the socket
  std::chrono::steady_clock::time_point reader_left;  // under the lock: when it last let go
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

/// Wakes whoever drives the link: something was queued for sending.
void Wake(Link* l);

/// The reader's turn at driving the link, holding the lock in `*locked`, which it releases
/// meanwhile. With `wait` (the reader's stream has nothing ready): when the link's thread
/// drives, it asks the thread to stand aside and waits for that, by `deadline`, and returns
/// (the thread may have fed news meanwhile); otherwise it writes what the session queued,
/// reads what arrived and feeds it, and when nothing moved waits in poll for the socket, by
/// `deadline`. Without `wait` (reading queued window updates), it takes a turn only when the
/// thread stands aside already, and never waits. True when it released the lock (the stream
/// may have news: look again); false when it did nothing (the link is dead or stopping, or the
/// thread drives it and `wait` is false): the caller wakes the thread or waits for news.
bool ReaderTurn(Link* l, Locked* locked, Deadline deadline, bool wait);

/// Marks the link dead for `why` and ends its open streams with Unavailable; `by_peer`: it
/// ended by the service's close or reset. Under the lock.
void Lose(Link* l, LinkError why, bool by_peer);

/// Ends a link's thread and lets go of the link (null: nothing). Without the lock.
void Retire(std::shared_ptr<Link> l);

}  // namespace tesmor

#endif  // TESMOR_CMD_CLIENT_TRANSPORT_LINK_H_
