// The connection race (ConnectLink) against real sockets on loopback: a live server
// (tesmor-bare-tls starting HTTP/2), one that completes TLS and then stays silent, addresses
// that refuse, and addresses that never answer. An address that
// never answers is a listener whose accept queue is full: Linux then drops every SYN it is
// sent without a word, as a firewall or a dead host would, and nothing leaves the machine.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "cmd/client/transport/connect.h"
#include "cmd/client/transport/link_error.h"
#include "cmd/client/transport/proxy.h"
#include "cmd/client/transport/tls_session.h"
#include "pkg/util/tls_config.h"
#include "tests/support/run.h"
#include "tests/support/stand_in.h"

namespace tesmor::testing {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Loopback addresses that never answer, and ones that refuse.
constexpr char kBlackhole[] = "127.0.0.2";
constexpr char kBlackhole2[] = "127.0.0.3";
const std::vector<std::string> kRefused = {"127.0.0.4", "127.0.0.5", "127.0.0.6",
                                           "127.0.0.7", "127.0.0.8", "127.0.0.9",
                                           "127.0.0.10", "127.0.0.11"};
// Not loopback, so a connection to it goes through the proxy; only the proxy is dialled.
constexpr char kProxied[] = "10.66.0.2";
// Completes the TLS handshake, never starts HTTP/2.
constexpr char kSilent[] = "127.0.0.12";

double SecondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// CPU time this thread has used.
double ThreadCpuSeconds() {
  rusage ru{};
  getrusage(RUSAGE_THREAD, &ru);
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

sockaddr_in Ipv4(const char* address, int port) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  inet_pton(AF_INET, address, &sa.sin_addr);
  sa.sin_port = htons(static_cast<uint16_t>(port));
  return sa;
}

// A listening TCP socket on `address`:`*port` (0: a free port, then set), or -1.
int Listen(const char* address, int* port, int backlog) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa = Ipv4(address, *port);
  socklen_t len = sizeof sa;
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&sa), len) != 0 ||
      listen(fd, backlog) != 0 || getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
    if (fd >= 0) close(fd);
    return -1;
  }
  *port = ntohs(sa.sin_port);
  return fd;
}

int Dial(const char* address, int port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const sockaddr_in sa = Ipv4(address, port);
  if (fd >= 0 && connect(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// An address that never answers: a listener that accepts nothing, its queue of one held by a
// connection of its own, so that the kernel drops every further SYN.
class Blackhole {
 public:
  Blackhole(const char* address, int port) {
    listen_fd_ = Listen(address, &port, 0);
    if (listen_fd_ < 0) return;
    filler_fd_ = Dial(address, port);
    pollfd queued{listen_fd_, POLLIN, 0};  // readable once the filler sits in the queue
    if (filler_fd_ < 0 || poll(&queued, 1, 5000) != 1) Close();
  }
  ~Blackhole() { Close(); }
  bool ok() const { return listen_fd_ >= 0; }

 private:
  void Close() {
    if (filler_fd_ >= 0) close(filler_fd_);
    if (listen_fd_ >= 0) close(listen_fd_);
    filler_fd_ = listen_fd_ = -1;
  }
  int listen_fd_ = -1;
  int filler_fd_ = -1;
};

// Copies bytes both ways between `a` and `b` until either side closes.
void Relay(int a, int b) {
  char buf[16384];
  for (;;) {
    pollfd fds[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) return;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].revents == 0) continue;
      const ssize_t n = read(fds[i].fd, buf, sizeof buf);
      if (n <= 0 || write(fds[1 - i].fd, buf, static_cast<size_t>(n)) != n) return;
    }
  }
}

// A CONNECT proxy for one connection, on a thread: it reads the request head, answers with
// `segments` (each its own write, with `pause` between them), then relays to the TLS server
// at 127.0.0.1:`relay_port`, or with `relay_port` 0 only waits for the client to close.
class OneShotProxy {
 public:
  OneShotProxy(std::vector<std::string> segments, milliseconds pause, int relay_port) {
    listen_fd_ = Listen("127.0.0.1", &port_, 8);
    thread_ = std::thread([this, segments = std::move(segments), pause, relay_port] {
      const int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) return;
      int one = 1;
      setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      std::string head;
      char buf[4096];
      while (head.find("\r\n\r\n") == std::string::npos) {
        const ssize_t n = read(fd, buf, sizeof buf);
        if (n <= 0) break;
        head.append(buf, static_cast<size_t>(n));
      }
      for (size_t i = 0; i < segments.size(); ++i) {
        if (i > 0) std::this_thread::sleep_for(pause);
        if (write(fd, segments[i].data(), segments[i].size()) < 0) break;
      }
      if (relay_port != 0) {
        const int up = Dial("127.0.0.1", relay_port);
        if (up >= 0) {
          Relay(fd, up);
          close(up);
        }
      } else {
        while (read(fd, buf, sizeof buf) > 0) {
        }
      }
      close(fd);
    });
  }
  ~OneShotProxy() {
    shutdown(listen_fd_, SHUT_RDWR);  // ends an accept that never got its client
    thread_.join();
    close(listen_fd_);
  }
  int port() const { return port_; }

 private:
  int listen_fd_ = -1;
  int port_ = 0;
  std::thread thread_;
};

class ConnectTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    pki_ = new std::string(MakeTempDir());
    MakePki(*pki_, "localhost");
    server_ = new Server({TESMOR_BARE_TLS_PATH, "-listen", "127.0.0.1:0", "-cert",
                          *pki_ + "/server/server.crt", "-key", *pki_ + "/server/server.key",
                          "-settings", "yes"});
    port_ = std::stoi(server_->Line().substr(server_->Line().rfind(':') + 1));
    silent_ = new Server({TESMOR_BARE_TLS_PATH, "-listen",
                          std::string(kSilent) + ":" + std::to_string(port_), "-cert",
                          *pki_ + "/server/server.crt", "-key", *pki_ + "/server/server.key"});
    blackholes_ = new std::vector<std::unique_ptr<Blackhole>>;
    for (const char* address : {kBlackhole, kBlackhole2}) {
      blackholes_->push_back(std::make_unique<Blackhole>(address, port_));
      if (!blackholes_->back()->ok()) {
        skip_reason_ = new std::string(std::string("cannot make ") + address + ":" +
                                       std::to_string(port_) + " drop connections: " +
                                       std::strerror(errno));
      }
    }
    tls_ = new TlsContext;
    std::string err;
    ASSERT_TRUE(InitTlsContext(tls_,
                               GetClientTlsConfig(*pki_ + "/cert/client.crt",
                                                  *pki_ + "/cert/client.key",
                                                  *pki_ + "/cert/root_ca.crt"),
                               /*require_alpn=*/false, &err))
        << err;
    tls_->config.server_name = "localhost";
  }

  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
    delete silent_;
    silent_ = nullptr;
    delete blackholes_;
    blackholes_ = nullptr;
  }

  void SetUp() override {
    if (skip_reason_ != nullptr) GTEST_SKIP() << *skip_reason_;
  }

  // The addresses named, in that order, for the live server's port.
  static std::vector<Address> Addresses(const std::vector<std::string>& names) {
    std::vector<Address> out;
    for (const std::string& name : names) {
      LinkError err;
      EXPECT_TRUE(Resolve(name, port_, &out, &err)) << Describe(err);
    }
    return out;
  }

  static std::string Live() { return "127.0.0.1:" + std::to_string(port_); }

  inline static std::string* skip_reason_ = nullptr;
  inline static std::string* pki_ = nullptr;
  inline static Server* server_ = nullptr;
  inline static Server* silent_ = nullptr;
  inline static std::vector<std::unique_ptr<Blackhole>>* blackholes_ = nullptr;
  inline static TlsContext* tls_ = nullptr;
  inline static int port_ = 0;
};

// Addresses that do not answer or refuse cost at most one attempt delay before the live one
// is tried, not the whole deadline.
TEST_F(ConnectTest, ReachesTheLiveAddressPastDeadAndRefusedOnes) {
  const std::vector<std::string>& refused = kRefused;
  struct Case {
    std::string what;
    std::vector<std::string> addresses;
    double at_least;  // seconds the live address must wait its turn
    double at_most;   // a generous bound: one attempt delay each would cost 2 s and more
    bool settled;     // a rival was still pending, so the live one won by its SETTINGS
  } cases[] = {
      {"a blackholed first address", {kBlackhole, "127.0.0.1"}, 0.2, 5, true},
      {"refused addresses first", {}, 0, 1.5, false},
      {"refusals while a blackholed attempt is pending", {}, 0.2, 1.5, true},
      // A winner counts once the service's SETTINGS are in: a silent one does not end the race.
      {"a first address that never starts HTTP/2", {kSilent, "127.0.0.1"}, 0.2, 5, true},
  };
  cases[1].addresses = refused;
  cases[1].addresses.push_back("127.0.0.1");
  cases[2].addresses = {kBlackhole};
  cases[2].addresses.insert(cases[2].addresses.end(), refused.begin(), refused.end());
  cases[2].addresses.push_back("127.0.0.1");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    LinkError err;
    RaceWinner won;
    const Clock::time_point start = Clock::now();
    ASSERT_TRUE(ConnectLink(*tls_, "localhost", Addresses(c.addresses), port_, ProxySetting{},
                            {}, start + std::chrono::seconds(20), &won, &err))
        << Describe(err);
    const double took = SecondsSince(start);
    EXPECT_EQ(won.tls->peer, Live());
    EXPECT_EQ(won.h2->got_settings, c.settled);
    EXPECT_GE(took, c.at_least);
    EXPECT_LT(took, c.at_most);
  }
}

// With no rival left, a handshake that is done is handed over at once, without waiting for the
// service's SETTINGS: the request can then go out with the preface.
TEST_F(ConnectTest, LastAttemptStandingIsHandedOverAtTheHandshake) {
  LinkError err;
  RaceWinner won;
  const Clock::time_point start = Clock::now();
  ASSERT_TRUE(ConnectLink(*tls_, "localhost", Addresses({kRefused[0], kSilent}), port_,
                          ProxySetting{}, {}, start + std::chrono::seconds(20), &won, &err))
      << Describe(err);
  EXPECT_EQ(won.tls->peer, std::string(kSilent) + ":" + std::to_string(port_));
  EXPECT_FALSE(won.h2->got_settings);
  EXPECT_TRUE(won.unsent.empty());
  EXPECT_LT(SecondsSince(start), 1.5);
}

// An attempt started early (before the certificates are read) is the race's first attempt when
// it is for the first address and still fresh: the next address's turn comes an attempt delay
// after the early start, not after the race's. A stale one is dropped and the first address
// dialled anew.
TEST_F(ConnectTest, EarlyAttemptIsTheFirstWhenFresh) {
  const std::vector<Address> addresses = Addresses({kBlackhole, "127.0.0.1"});
  struct Case {
    std::string what;
    std::chrono::milliseconds before_race;  // from the early start
    bool taken;
  } cases[] = {
      {"fresh", std::chrono::milliseconds(200), true},
      {"older than its age", kEarlyAttemptAge + std::chrono::milliseconds(100), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EarlyAttemptPtr early = StartEarly(*tls_, addresses.front(), port_, ProxySetting{});
    ASSERT_NE(early, nullptr);
    std::this_thread::sleep_for(c.before_race);
    LinkError err;
    RaceWinner won;
    const Clock::time_point start = Clock::now();
    ASSERT_TRUE(ConnectLink(*tls_, "localhost", addresses, port_, ProxySetting{}, {},
                            start + std::chrono::seconds(20), &won, &err, std::move(early)))
        << Describe(err);
    EXPECT_EQ(won.tls->peer, Live());
    const double took = SecondsSince(start);
    if (c.taken) {
      // The live address's turn came 250 ms after the early start, 50 ms into the race.
      EXPECT_LT(took, 0.22);
    } else {
      EXPECT_GE(took, 0.2);  // a whole attempt delay for the blackholed first address
    }
  }
}

TEST_F(ConnectTest, FailsAtTheDeadlineNamingThePendingStep) {
  LinkError err;
  RaceWinner won;
  const Clock::time_point start = Clock::now();
  ASSERT_FALSE(ConnectLink(*tls_, "localhost", Addresses({kBlackhole, kBlackhole2}), port_,
                           ProxySetting{}, {}, start + std::chrono::seconds(1), &won, &err));
  const double took = SecondsSince(start);
  EXPECT_EQ(err.stage, LinkStage::kDeadline);
  EXPECT_EQ(Describe(err), "no connection to localhost:" + std::to_string(port_) +
                               " within 20 s (dial " + kBlackhole + ":" +
                               std::to_string(port_) + ": no answer)");
  EXPECT_GE(took, 0.99);
  EXPECT_LT(took, 5);
}

TEST_F(ConnectTest, RefusedOnlyAddressesGiveTheLastRefusal) {
  LinkError err;
  RaceWinner won;
  ASSERT_FALSE(ConnectLink(*tls_, "localhost", Addresses({kRefused[0], kRefused[1]}), port_,
                           ProxySetting{}, {}, Clock::now() + std::chrono::seconds(20), &won,
                           &err));
  EXPECT_EQ(err.stage, LinkStage::kConnect);
  EXPECT_EQ(Describe(err),
            "dial " + kRefused[1] + ":" + std::to_string(port_) + ": connection refused");
}

// The CONNECT answer is read whole however the proxy splits it, without spinning while the
// rest is on its way, and not a byte past its blank line: what follows belongs to TLS (here a
// fatal alert the server would send).
TEST_F(ConnectTest, ReadsTheProxyAnswerWholeAndNoFurther) {
  const milliseconds pause(1000);
  const std::string alert("\x15\x03\x03\x00\x02\x02\x28", 7);  // fatal handshake_failure
  struct Case {
    std::string what;
    std::vector<std::string> segments;
    bool relay;
    std::string error;  // empty: the link is made
  } cases[] = {
      {"answer in two segments",
       {"HTTP/1.1 200 Connection established\r\n", "Via: 1.1 test\r\n\r\n"}, true, ""},
      {"blank line split across segments",
       {"HTTP/1.1 200 Connection established\r\n\r", "\n"}, true, ""},
      {"TLS bytes right after the answer",
       {"HTTP/1.1 200 Connection established\r\n", "\r\n" + alert}, false,
       "tls: the service ended the handshake (alert: handshake failure)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    OneShotProxy proxy(c.segments, pause, c.relay ? port_ : 0);
    ProxySetting setting;
    setting.variable = "HTTPS_PROXY";
    std::string why;
    ASSERT_TRUE(ParseProxy("127.0.0.1:" + std::to_string(proxy.port()), &setting.proxy, &why))
        << why;
    LinkError err;
    std::vector<Address> proxies;
    ASSERT_TRUE(Resolve("127.0.0.1", proxy.port(), &proxies, &err));
    RaceWinner won;
    const double cpu_before = ThreadCpuSeconds();
    const bool linked =
        ConnectLink(*tls_, "localhost", Addresses({kProxied}), port_, setting,
                    proxies, Clock::now() + std::chrono::seconds(20), &won, &err);
    const double cpu = ThreadCpuSeconds() - cpu_before;
    if (c.error.empty()) {
      ASSERT_TRUE(linked) << Describe(err);
      EXPECT_EQ(won.tls->peer, std::string(kProxied) + ":" + std::to_string(port_));
    } else {
      ASSERT_FALSE(linked);
      EXPECT_EQ(Describe(err), c.error);
    }
    // Waiting out the pause costs no CPU; a poll that keeps reporting the bytes already
    // looked at would spin through all of it.
    EXPECT_LT(cpu, 0.3);
  }
}

}  // namespace
}  // namespace tesmor::testing
