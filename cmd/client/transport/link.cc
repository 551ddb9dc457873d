#include "cmd/client/transport/link.h"

#include <poll.h>
#include <sys/eventfd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>

#include "cmd/client/transport/connect.h"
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
size_t ReadArrived(TlsLink* tls, uint8_t* buf, size_t size, TlsWant* want, ssize_t* n,
                   std::string* why);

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
  std::string out = std::move(l->unsent);
  size_t out_sent = 0;
  TlsWant read_want = POLLIN;
  TlsWant write_want = POLLOUT;
  Clock::time_point write_since = Clock::now();  // when pending output last made progress
  Clock::time_point flush_by = Clock::time_point::max();  // once the link is over
  TlsLink* tls = l->tls.get();
  // Loses the link for a socket failure, after handing the session what arrived.
  auto fail = [&](size_t got, const std::string& why) {
    Locked locked(l->lock);
    if (got > 0) FeedH2(l->h2.get(), buf.get(), got);
    Lose(l, LinkError{LinkStage::kConnection, tls->peer, why},
         tls->peer_closed && !tls->got_alert);
  };
  for (;;) {
    {
      Locked locked(l->lock);
      if (out_sent == out.size()) {
        out.clear();
        out_sent = 0;
        write_since = Clock::now();
      }
      if (!l->dead) {
        // Also a broken session's GOAWAY.
        while (out.size() < kWriteBatch) {
          const std::string_view piece = TakeH2Output(l->h2.get());
          if (piece.empty()) break;
          out.append(piece);
        }
        TellReader(l);
        if (!l->h2->broken.empty()) {
          if (!out.empty()) TraceH2OurGoaway(tls->peer, l->h2->broken);
          Lose(l, LinkError{LinkStage::kConnection, tls->peer, l->h2->broken}, false);
        }
      }
      const bool over = l->stop || l->dead;
      if (over && flush_by == Clock::time_point::max()) flush_by = Clock::now() + kCloseFlush;
      if (over && (out_sent == out.size() || Clock::now() >= flush_by)) return;
    }
    bool progress = false;
    if (out_sent < out.size()) {
      std::string why;
      const ssize_t n = TlsWriteSome(tls, std::string_view(out).substr(out_sent), &write_want, &why);
      if (n < 0) {
        // What the service sent before the connection failed is read before it is given up:
        // its status, or the alert of a service that refused the client certificate, says
        // more than the failed write does.
        std::string read_why;
        ssize_t last = 0;
        const size_t got = ReadArrived(tls, buf.get(), kReadBuffer, &read_want, &last, &read_why);
        if (last < 0 && tls->got_alert) why = read_why;
        fail(got, why);
        return;
      }
      if (n > 0) {
        out_sent += static_cast<size_t>(n);
        write_since = Clock::now();
        progress = true;
      }
    }
    // Everything that has arrived goes to the session under one lock, and the reader is woken
    // only for news (a whole message, say): a TLS read gives at most one record (16 KiB), and
    // taking the lock and waking the reader for each one cost a context switch per record
    // (110,000 per GiB); waking it for each batch, one per 30 KiB.
    std::string why;
    ssize_t last = 0;
    const size_t got = ReadArrived(tls, buf.get(), kReadBuffer, &read_want, &last, &why);
    if (last < 0) {
      fail(got, why);
      return;
    }
    if (got > 0) {
      Locked locked(l->lock);
      FeedH2(l->h2.get(), buf.get(), got);
      TellReader(l);
      continue;
    }
    if (progress) continue;
    // Nothing to do until the socket or the program has something.
    Clock::time_point wake_by = flush_by;
    if (out_sent < out.size()) wake_by = std::min(wake_by, write_since + kConnectTimeout);
    int timeout = -1;
    if (wake_by != Clock::time_point::max()) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(wake_by - Clock::now());
      timeout = static_cast<int>(std::max<int64_t>(left.count(), 0));
    }
    // What has arrived is read: acknowledge it now, before waiting for more (connect.h).
    if (read_want == POLLIN) QuickAck(tls->fd);
    pollfd fds[2] = {{tls->fd, static_cast<short>(read_want | (out_sent < out.size() ? write_want : 0)), 0},
                     {l->wake, POLLIN, 0}};
    if (poll(fds, 2, timeout) < 0 && errno != EINTR) {
      fail(0, "poll: " + ErrnoText(errno));
      return;
    }
    if (fds[1].revents != 0) {
      uint64_t count;
      [[maybe_unused]] ssize_t r = read(l->wake, &count, sizeof count);
    }
    if (out_sent < out.size() && Clock::now() >= write_since + kConnectTimeout &&
        flush_by == Clock::time_point::max()) {
      fail(0, "the service took none of our data for " + std::to_string(kConnectTimeout.count()) +
                  " s");
      return;
    }
  }
}

// Wakes whoever waits on the channel when the session has news for them. Under the lock.
void TellReader(Link* l) {
  if (std::exchange(l->h2->news, false)) l->lock->changed.notify_all();
}

// Reads whatever has arrived into `buf` (up to `size`) without waiting: the bytes read, with
// `*n` the last read's result (0: nothing more yet, -1: the connection ended, why in `why`).
size_t ReadArrived(TlsLink* tls, uint8_t* buf, size_t size, TlsWant* want, ssize_t* n,
                   std::string* why) {
  size_t got = 0;
  *n = 0;
  while (got < size && (*n = TlsReadSome(tls, buf + got, size - got, want, why)) > 0) {
    got += static_cast<size_t>(*n);
  }
  return got;
}

}  // namespace

}  // namespace tesmor
