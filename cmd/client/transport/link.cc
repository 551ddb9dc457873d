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

// What the link's thread reads, record after record, before handing it to the session.
constexpr size_t kReadBuffer = 256 * 1024;
// Output gathered from the session before it is written: small frames go out together.
constexpr size_t kWriteBatch = 64 * 1024;
// How long closing waits for queued bytes (a reset, say) to go out.
constexpr std::chrono::seconds kCloseFlush{1};

void Serve(Link* l);
void TellReader(Link* l);

}  // namespace

std::shared_ptr<Link> OpenLink(LinkLock* lock, RaceWinner won, const H2Headers& headers,
                               const std::shared_ptr<H2Stream>& stream, Deadline deadline,
                               const std::string& service, X509* leaf, LinkError* err) {
  auto l = std::make_shared<Link>();
  l->lock = lock;
  l->tls = std::move(won.tls);
  l->h2 = std::move(won.h2);
  l->unsent = std::move(won.unsent);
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
// the session, and waits in poll for either (or for a wake-up) in between. It ends in one of
// two ways:
// - the socket failed (a read or write error, a write that makes no progress for
//   kConnectTimeout): the link is lost at once, after whatever had arrived went to the
//   session, so a status the service sent before it reset the connection still ends the call;
// - the link is over while the socket still works (the program retires it, or the session
//   broke and nghttp2 queued our GOAWAY, RFC 9113 5.4.1): what is queued goes out, for at most
//   kCloseFlush, then the thread ends.
void Serve(Link* l) {
  // Not zeroed: an empty call touches only the first page of it.
  const std::unique_ptr<uint8_t[]> buf(new uint8_t[kReadBuffer]);
  PumpState pump;
  pump.out = std::move(l->unsent);
  Clock::time_point write_since = Clock::now();  // when pending output last made progress
  Clock::time_point flush_by = Clock::time_point::max();  // once the link is over
  TlsLink* tls = l->tls.get();
  // What arrived goes to the session under one lock, and the reader is woken only for news (a
  // whole message, say): taking the lock and waking the reader for each TLS record (16 KiB)
  // cost a context switch per record (110,000 per GiB); for each batch, one per 30 KiB.
  const std::function<void(const uint8_t*, size_t)> feed = [l](const uint8_t* data, size_t n) {
    Locked locked(l->lock);
    FeedH2(l->h2.get(), data, n);
    TellReader(l);
  };
  // Loses the link for a socket failure (what arrived before it was fed already).
  const auto fail = [&](const std::string& why) {
    Locked locked(l->lock);
    Lose(l, LinkError{LinkStage::kConnection, tls->peer, why},
         tls->peer_closed && !tls->got_alert);
  };
  for (;;) {
    {
      Locked locked(l->lock);
      if (!pump.Pending()) {
        pump.out.clear();
        pump.out_sent = 0;
        write_since = Clock::now();
      }
      if (!l->dead) {
        // Also a broken session's GOAWAY.
        while (pump.out.size() < kWriteBatch) {
          const std::string_view piece = TakeH2Output(l->h2.get());
          if (piece.empty()) break;
          pump.out.append(piece);
        }
        TellReader(l);
        if (!l->h2->broken.empty()) {
          if (!pump.out.empty()) TraceH2OurGoaway(tls->peer, l->h2->broken);
          Lose(l, LinkError{LinkStage::kConnection, tls->peer, l->h2->broken}, false);
        }
      }
      const bool over = l->stop || l->dead;
      if (over && flush_by == Clock::time_point::max()) flush_by = Clock::now() + kCloseFlush;
      if (over && (!pump.Pending() || Clock::now() >= flush_by)) return;
    }
    const PumpStep step = PumpOnce(tls, &pump, buf.get(), kReadBuffer, feed);
    if (step.wrote) write_since = Clock::now();
    if (step.failed) {
      fail(step.why);
      return;
    }
    if (step.wrote || step.read > 0) continue;
    // Nothing to do until the socket or the program has something.
    Clock::time_point wake_by = flush_by;
    if (pump.Pending()) wake_by = std::min(wake_by, write_since + kConnectTimeout);
    int timeout = -1;
    if (wake_by != Clock::time_point::max()) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(wake_by - Clock::now());
      timeout = static_cast<int>(std::max<int64_t>(left.count(), 0));
    }
    // What has arrived is read: acknowledge it now, before waiting for more (connect.h).
    if (pump.read_want == POLLIN) QuickAck(tls->fd);
    const short events = static_cast<short>(pump.read_want | (pump.Pending() ? pump.write_want : 0));
    pollfd fds[2] = {{tls->fd, events, 0}, {l->wake, POLLIN, 0}};
    if (poll(fds, 2, timeout) < 0 && errno != EINTR) {
      fail("poll: " + ErrnoText(errno));
      return;
    }
    if (fds[1].revents != 0) {
      uint64_t count;
      [[maybe_unused]] ssize_t r = read(l->wake, &count, sizeof count);
    }
    if (pump.Pending() && Clock::now() >= write_since + kConnectTimeout &&
        flush_by == Clock::time_point::max()) {
      fail("the service took none of our data for " + std::to_string(kConnectTimeout.count()) +
           " s");
      return;
    }
  }
}

// Wakes whoever waits on the channel when the session has news for them. Under the lock.
void TellReader(Link* l) {
  if (std::exchange(l->h2->news, false)) l->lock->changed.notify_all();
}


}  // namespace

}  // namespace tesmor
