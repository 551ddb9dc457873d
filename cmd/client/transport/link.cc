#include "cmd/client/transport/link.h"

#include <poll.h>
#include <sys/eventfd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>

#include "cmd/client/transport/connect.h"
#include "cmd/client/transport/pump.h"
#include "cmd/client/transport/trace.h"
#include "ending.h"

namespace tesmor {

using Clock = std::chrono::steady_clock;

namespace {

// What one turn of whoever drives the link reads, record after record, before handing it to
// the session.
constexpr size_t kReadBuffer = 256 * 1024;
// Output gathered from the session before it is written: small frames go out together.
constexpr size_t kWriteBatch = 64 * 1024;
// How long closing waits for queued bytes (a reset, say) to go out.
constexpr std::chrono::seconds kCloseFlush{1};

// The longest the link's thread stands aside without looking whether the reader let go.
constexpr std::chrono::milliseconds kAsideCheck{250};

void Serve(Link* l);
void StandAside(Link* l, Locked* locked);
void GatherOutput(Link* l);
PumpStep MoveBytes(Link* l);
bool WaitForSocket(Link* l, Clock::time_point by);
std::string WriteStall(const Link& l);
void LoseSocket(Link* l, const std::string& why);
void DrainWake(Link* l);
void TellReader(Link* l);

}  // namespace

std::shared_ptr<Link> OpenLink(LinkLock* lock, RaceWinner won, const H2Headers& headers,
                               const std::shared_ptr<H2Stream>& stream, Deadline deadline,
                               const std::string& service, X509* leaf, LinkError* err) {
  auto l = std::make_shared<Link>();
  l->lock = lock;
  l->tls = std::move(won.tls);
  l->h2 = std::move(won.h2);
  l->io.pump.out = std::move(won.unsent);
  // Not zeroed: an empty call touches only the first page of it.
  l->io.buf.reset(new uint8_t[kReadBuffer]);
  l->io.write_since = Clock::now();
  {
    Locked locked(lock);
    std::string why;
    l->wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (l->wake < 0 || !StartH2Stream(l->h2.get(), headers, stream, &why)) {
      *err = LinkError{LinkStage::kHttp2, l->tls->peer, why.empty() ? ErrnoText(errno) : why};
      return nullptr;
    }
    l->thread = std::thread(Serve, l.get());
    lock->changed.wait_until(locked.held(), deadline,
                             [&] { return l->h2->got_settings || l->dead; });
    if (l->h2->got_settings) return l;
    if (l->dead) {
      *err = WhyNoHttp2(*l->tls, *l->h2, l->closed_by_peer, l->lost, leaf);
    } else {
      *err = LinkError{LinkStage::kDeadline, service,
                       "http2: " + l->tls->peer + " sent no HTTP/2 settings"};
    }
  }
  TraceAttempt(l->tls->peer, "failed: " + Describe(*err), Clock::duration::zero());
  Retire(std::move(l));
  return nullptr;
}

void Wake(Link* l) {
  const uint64_t one = 1;
  [[maybe_unused]] ssize_t n = write(l->wake, &one, sizeof one);
}

bool ReaderTurn(Link* l, Locked* locked, Deadline deadline, bool wait) {
  if (l->dead || l->stop) return false;
  if (!l->thread_aside) {
    if (!wait) return false;
    l->driver = Driver::kReader;
    l->reader_left = Clock::now();
    Wake(l);
    const auto answered = [l] {
      return l->thread_aside || l->dead || l->stop || l->driver == Driver::kThread;
    };
    if (deadline == Deadline::max()) {
      l->lock->changed.wait(locked->held(), answered);
    } else {
      l->lock->changed.wait_until(locked->held(), deadline, answered);
    }
    // What the thread fed before it stood aside may be the news the reader waits for: it
    // looks at its stream again before its first turn.
    return true;
  }
  GatherOutput(l);
  if (l->dead) return true;
  l->reader_driving = true;
  locked->held().unlock();
  const PumpStep step = MoveBytes(l);
  bool waited_ok = true;
  bool waited_long = false;
  if (!step.failed && !step.wrote && step.read == 0 && wait) {
    const Clock::time_point before = Clock::now();
    waited_ok = WaitForSocket(l, deadline);
    waited_long = Clock::now() - before >= kReaderAway;
  }
  const int wait_errno = errno;
  locked->held().lock();
  l->reader_driving = false;
  l->reader_left = Clock::now();
  // After a long wait for the service the socket goes back to the thread at once (the thread,
  // standing aside, looks only every kAsideCheck while the reader waits), so that the service
  // is answered however long the command then takes over what arrived. A stream that flows
  // never waits that long, and keeps the socket.
  if (waited_long) Wake(l);
  if (step.failed) {
    LoseSocket(l, step.why);
  } else if (!waited_ok) {
    LoseSocket(l, "poll: " + ErrnoText(wait_errno));
  } else if (const std::string stalled = WriteStall(*l); !stalled.empty()) {
    LoseSocket(l, stalled);
  }
  return true;
}

void Lose(Link* l, LinkError why, bool by_peer) {
  if (l->dead) return;
  l->dead = true;
  l->lost = std::move(why);
  l->closed_by_peer = by_peer;
  std::string text = Describe(l->lost);
  TraceLinkLost(l->tls->peer, text);
  if (l->h2->got_goaway) text += " (after " + l->h2->goaway_text + ")";
  LoseH2Session(l->h2.get(), text);
  l->lock->changed.notify_all();
}

void Retire(std::shared_ptr<Link> l) {
  if (l == nullptr) return;
  {
    Locked locked(l->lock);
    l->stop = true;
  }
  if (l->thread.joinable()) {
    Wake(l.get());
    l->thread.join();
  }
  Locked locked(l->lock);
  Lose(l.get(), LinkError{LinkStage::kConnection, l->tls->peer, "the connection is closed"},
       false);
}

namespace {

// The link's thread: writes what the session has queued, reads what arrives and hands it to
// the session, and waits in poll for either (or for a wake-up) in between; it stands aside
// while the reader drives. It ends in one of two ways:
// - the socket failed (a read or write error, a write that makes no progress for
//   kConnectTimeout): the link is lost at once, after whatever had arrived went to the
//   session, so a status the service sent before it reset the connection still ends the call;
// - the link is over while the socket still works (the program retires it, or the session
//   broke and nghttp2 queued our GOAWAY, RFC 9113 5.4.1): what is queued goes out, for at most
//   kCloseFlush, then the thread ends.
void Serve(Link* l) {
  Clock::time_point flush_by = Clock::time_point::max();  // once the link is over
  for (;;) {
    {
      Locked locked(l->lock);
      if (l->driver == Driver::kReader && !l->stop && !l->dead) StandAside(l, &locked);
      GatherOutput(l);
      const bool over = l->stop || l->dead;
      if (over && flush_by == Clock::time_point::max()) flush_by = Clock::now() + kCloseFlush;
      if (over && (!l->io.pump.Pending() || Clock::now() >= flush_by)) return;
    }
    const PumpStep step = MoveBytes(l);
    if (step.failed) {
      Locked locked(l->lock);
      LoseSocket(l, step.why);
      return;
    }
    if (step.wrote || step.read > 0) continue;
    // Nothing to do until the socket or the program has something.
    if (!WaitForSocket(l, flush_by)) {
      Locked locked(l->lock);
      LoseSocket(l, "poll: " + ErrnoText(errno));
      return;
    }
    const std::string stalled = WriteStall(*l);
    if (!stalled.empty() && flush_by == Clock::time_point::max()) {
      Locked locked(l->lock);
      LoseSocket(l, stalled);
      return;
    }
  }
}

// Lets go of the socket for the reader (ReaderTurn) until the link needs the thread again:
// it is over, or the reader let go of it and either something was queued for sending (a
// wake-up) or it has been away for kReaderAway. The reader keeps the socket between its turns,
// so the thread looks only that often, and at most every kAsideCheck while the reader waits in
// poll. Under the lock, released while it waits.
void StandAside(Link* l, Locked* locked) {
  DrainWake(l);  // the reader's request
  l->thread_aside = true;
  l->lock->changed.notify_all();
  bool woken = false;
  for (;;) {
    const Clock::time_point now = Clock::now();
    if (!l->reader_driving &&
        (l->stop || l->dead || woken || now >= l->reader_left + kReaderAway)) {
      break;
    }
    const auto left = l->reader_driving
                          ? kAsideCheck
                          : std::chrono::ceil<std::chrono::milliseconds>(l->reader_left +
                                                                         kReaderAway - now);
    locked->held().unlock();
    pollfd fd{l->wake, POLLIN, 0};
    const int rc = poll(&fd, 1, static_cast<int>(std::max<int64_t>(left.count(), 0)));
    if (rc > 0) DrainWake(l);
    locked->held().lock();
    woken = woken || rc > 0;
  }
  l->thread_aside = false;
  l->driver = Driver::kThread;
}

// Puts the session's output behind what is still being written (also a broken session's
// GOAWAY), tells the reader of what the session learnt, and loses the link when the session
// broke. Under the lock.
void GatherOutput(Link* l) {
  PumpState& pump = l->io.pump;
  if (!pump.Pending()) {
    pump.out.clear();
    pump.out_sent = 0;
    l->io.write_since = Clock::now();
  }
  if (l->dead) return;
  while (pump.out.size() < kWriteBatch) {
    const std::string_view piece = TakeH2Output(l->h2.get());
    if (piece.empty()) break;
    pump.out.append(piece);
  }
  TellReader(l);
  if (!l->h2->broken.empty()) {
    if (!pump.out.empty()) TraceH2OurGoaway(l->tls->peer, l->h2->broken);
    Lose(l, LinkError{LinkStage::kConnection, l->tls->peer, l->h2->broken}, false);
  }
}

// Writes and reads once (PumpOnce). What arrived goes to the session under one lock, and the
// reader is told only of news (a whole message, say): taking the lock and telling the reader of
// each TLS record (16 KiB) cost a context switch per record (110,000 per GiB). Without the
// lock; the caller loses the link when the step failed.
PumpStep MoveBytes(Link* l) {
  const std::function<void(const uint8_t*, size_t)> feed = [l](const uint8_t* data, size_t n) {
    Locked locked(l->lock);
    FeedH2(l->h2.get(), data, n);
    TellReader(l);
  };
  const PumpStep step = PumpOnce(l->tls.get(), &l->io.pump, l->io.buf.get(), kReadBuffer, feed);
  if (step.wrote) l->io.write_since = Clock::now();
  return step;
}

// Waits in poll until the socket can take or give bytes, a wake-up comes, `by` (max: no
// limit) or pending output has made no progress for kConnectTimeout. What has arrived is read,
// so it is acknowledged now, before the wait (connect.h). Without the lock. False when poll
// failed (errno says why).
bool WaitForSocket(Link* l, Clock::time_point by) {
  const PumpState& pump = l->io.pump;
  TlsLink* tls = l->tls.get();
  if (pump.Pending()) by = std::min(by, l->io.write_since + kConnectTimeout);
  int timeout = -1;
  if (by != Clock::time_point::max()) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(by - Clock::now());
    timeout = static_cast<int>(std::max<int64_t>(left.count(), 0));
  }
  if (pump.read_want == POLLIN) QuickAck(tls->fd);
  const short events = static_cast<short>(pump.read_want | (pump.Pending() ? pump.write_want : 0));
  pollfd fds[2] = {{tls->fd, events, 0}, {l->wake, POLLIN, 0}};
  if (poll(fds, 2, timeout) < 0 && errno != EINTR) return false;
  if (fds[1].revents != 0) DrainWake(l);
  return true;
}

// Why the link is lost when pending output has made no progress for kConnectTimeout; empty
// while it moves.
std::string WriteStall(const Link& l) {
  if (!l.io.pump.Pending() || Clock::now() < l.io.write_since + kConnectTimeout) return "";
  return "the service took none of our data for " + std::to_string(kConnectTimeout.count()) +
         " s";
}

// Loses the link for a socket failure (what arrived before it was fed already). Under the
// lock.
void LoseSocket(Link* l, const std::string& why) {
  Lose(l, LinkError{LinkStage::kConnection, l->tls->peer, why},
       l->tls->peer_closed && !l->tls->got_alert);
}

// Takes the wake-ups counted so far.
void DrainWake(Link* l) {
  uint64_t count;
  [[maybe_unused]] ssize_t r = read(l->wake, &count, sizeof count);
}

// Wakes whoever waits on the channel when the session has news for them. Under the lock.
void TellReader(Link* l) {
  if (std::exchange(l->h2->news, false)) l->lock->changed.notify_all();
}


}  // namespace

}  // namespace tesmor
