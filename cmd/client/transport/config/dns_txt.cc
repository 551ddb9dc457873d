#include "cmd/client/transport/config/dns_txt.h"

#include <arpa/inet.h>
#include <ares.h>
#include <arpa/nameser.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include "cmd/client/transport/resolv_conf.h"
#include "env.h"
#include "pkg/util/ip_address.h"
#include "pkg/util/read_file.h"

namespace tesmor {
namespace {

constexpr std::string_view kAttribute = "grpc_config=";

// The outcome of a lookup that no nameserver answered by the time it was given up.
std::string TimedOut(const TxtLookup& lookup) {
  if (lookup.nameservers.empty()) return "timed out";
  return "timed out (no answer in time from " + NameserverList(lookup.nameservers) + ")";
}

// c-ares calls this once per query: with the answer, or with why there is none, including
// ARES_EDESTRUCTION when the lookup is ended first, which leaves the outcome as it was: a
// lookup given up for want of an answer is ended that way, and stays timed out.
void OnAnswer(void* arg, int status, int /*timeouts*/, unsigned char* abuf, int alen) {
  auto* lookup = static_cast<TxtLookup*>(arg);
  lookup->done = true;
  if (status == ARES_EDESTRUCTION) return;
  if (status != ARES_SUCCESS) {
    lookup->outcome = status == ARES_ENOTFOUND ? "NXDOMAIN"
                      : status == ARES_ENODATA ? "no TXT record"
                      : status == ARES_ETIMEOUT ? TimedOut(*lookup)
                                                : std::string("failed: ") + ares_strerror(status);
    return;
  }
  ares_txt_ext* txt = nullptr;
  if (ares_parse_txt_reply_ext(abuf, alen, &txt) != ARES_SUCCESS) {
    lookup->outcome = "an answer that cannot be read";
    return;
  }
  std::vector<std::string> records;
  for (ares_txt_ext* part = txt; part; part = part->next) {
    if (part->record_start || records.empty()) records.emplace_back();
    records.back().append(reinterpret_cast<const char*>(part->txt), part->length);
  }
  ares_free_data(txt);
  lookup->value = PickGrpcConfig(records);
  lookup->outcome = lookup->value.has_value() ? "answered" : "no grpc_config record";
}

// c-ares' socket calls, with two changes: sockets are close-on-exec, and writes never raise
// SIGPIPE (c-ares 1.18 writes TCP queries with plain writev, so a DNS server that resets the
// connection would end the client through the signal, whose default action it keeps). c-ares
// leaves sockets it did not open alone, so they are made non-blocking (and TCP without Nagle's
// delay) here: a blocking socket held FinishTxtLookup in recvfrom past every deadline.
ares_socket_t OpenSocket(int domain, int type, int protocol, void*) {
  int fd = socket(domain, type | SOCK_CLOEXEC | SOCK_NONBLOCK, protocol);
  if (fd >= 0 && type == SOCK_STREAM) {
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }
  return fd;
}
int CloseSocket(ares_socket_t fd, void*) { return close(fd); }
int ConnectSocket(ares_socket_t fd, const sockaddr* address, ares_socklen_t size, void*) {
  return connect(fd, address, size);
}
ares_ssize_t ReceiveFrom(ares_socket_t fd, void* buf, size_t size, int flags, sockaddr* from,
                         ares_socklen_t* from_size, void*) {
  return recvfrom(fd, buf, size, flags, from, from_size);
}
ares_ssize_t SendVector(ares_socket_t fd, const iovec* parts, int count, void*) {
  msghdr message{};
  message.msg_iov = const_cast<iovec*>(parts);
  message.msg_iovlen = static_cast<size_t>(count);
  return sendmsg(fd, &message, MSG_NOSIGNAL);
}
constexpr ares_socket_functions kSocketFunctions = {OpenSocket, CloseSocket, ConnectSocket,
                                                    ReceiveFrom, SendVector};

void EndLookup(TxtLookup* lookup) {
  if (lookup->channel) {
    ares_destroy(lookup->channel);  // cancels: OnAnswer gets ARES_EDESTRUCTION
    lookup->channel = nullptr;
  }
  lookup->done = true;
}

}  // namespace

TxtLookup::~TxtLookup() { EndLookup(this); }

std::optional<std::string> PickGrpcConfig(const std::vector<std::string>& records) {
  for (const std::string& r : records) {
    if (r.compare(0, kAttribute.size(), kAttribute) == 0) return r.substr(kAttribute.size());
  }
  return std::nullopt;
}

void StartTxtLookup(std::string_view host, TxtLookup* lookup, const TxtLookupOptions& options) {
  EndLookup(lookup);
  lookup->value.reset();
  lookup->outcome = "not looked up (an IP address)";
  if (host.empty() || IsIpAddress(host)) return;

  // Measured cold, first in a process: ares_library_init a few microseconds; ares_init_options
  // 0.45-0.65 ms, most of it c-ares 1.18 allocating and clearing its query-id and timeout
  // tables (3,072 list heads); 20-40 us when warm.
  static const int library = ares_library_init(ARES_LIB_INIT_ALL);
  if (library != ARES_SUCCESS) return;

  // An unreadable resolv.conf counts as an empty one, as it does for the system's resolver.
  std::string conf_text, unread;
  ReadWholeFile(options.resolv_conf, &conf_text, &unread);
  const std::string res_options = Env("RES_OPTIONS");  // unset and empty alike: no options
  ResolverLimits limits = ParseResolverLimits(conf_text, res_options.c_str());
  ares_options opts{};
  int mask = ARES_OPT_TIMEOUTMS | ARES_OPT_TRIES | ARES_OPT_LOOKUPS | ARES_OPT_UDP_PORT |
             ARES_OPT_TCP_PORT | ARES_OPT_RESOLVCONF;
  opts.timeout = static_cast<int>(std::chrono::milliseconds(limits.timeout).count());
  opts.tries = limits.attempts;
  // Only DNS is asked ("b"ind): c-ares then leaves the hosts file and nsswitch.conf alone.
  char lookups[] = "b";
  opts.lookups = lookups;
  opts.udp_port = options.port;
  opts.tcp_port = options.port;
  std::string resolv_conf = options.resolv_conf;
  opts.resolvconf_path = resolv_conf.data();
  ares_channel channel = nullptr;
  lookup->outcome = "c-ares could not start";
  if (ares_init_options(&channel, &opts, mask) != ARES_SUCCESS) {
    if (channel) ares_destroy(channel);
    return;
  }

  ares_set_socket_functions(channel, &kSocketFunctions, nullptr);

  // glibc asks each server in turn on each attempt, `timeout` each; c-ares doubles the wait on
  // each round instead, so the lookup is cut off where glibc would give up.
  lookup->nameservers.clear();
  ares_addr_node* list = nullptr;
  if (ares_get_servers(channel, &list) == ARES_SUCCESS) {
    for (ares_addr_node* n = list; n; n = n->next) {
      char text[INET6_ADDRSTRLEN] = {0};
      inet_ntop(n->family, &n->addr, text, sizeof text);
      lookup->nameservers.emplace_back(text);
    }
    ares_free_data(list);
  }
  const int servers = static_cast<int>(lookup->nameservers.size());
  lookup->give_up = std::chrono::steady_clock::now() +
                    limits.timeout * limits.attempts * std::max(servers, 1);
  lookup->channel = channel;
  lookup->done = false;
  lookup->outcome = TimedOut(*lookup);  // until an answer or c-ares says otherwise
  std::string name = "_grpc_config." + std::string(host);
  // Through resolv.conf's search list and ndots, as the address lookup goes: a short service
  // name finds the config published under the name it completes to.
  ares_search(channel, name.c_str(), ns_c_in, ns_t_txt, OnAnswer, lookup);
}

std::optional<std::string> FinishTxtLookup(TxtLookup* lookup,
                                           std::chrono::steady_clock::time_point deadline) {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point stop = std::min(deadline, lookup->give_up);
  // Once the time is up, one more look at what has arrived: an answer already in its socket
  // is taken, not thrown away.
  for (bool last = false; !lookup->done && !last;) {
    Clock::time_point now = Clock::now();
    last = now >= stop;
    ares_socket_t socks[ARES_GETSOCK_MAXNUM];
    int bits = ares_getsock(lookup->channel, socks, ARES_GETSOCK_MAXNUM);
    pollfd fds[ARES_GETSOCK_MAXNUM];
    int n = 0;
    for (int i = 0; i < ARES_GETSOCK_MAXNUM; ++i) {
      short events = (ARES_GETSOCK_READABLE(bits, i) ? POLLIN : 0) |
                     (ARES_GETSOCK_WRITABLE(bits, i) ? POLLOUT : 0);
      if (events) fds[n++] = {socks[i], events, 0};
    }
    auto left = std::max(std::chrono::microseconds(0),
                         std::chrono::duration_cast<std::chrono::microseconds>(stop - now));
    timeval max_tv{static_cast<time_t>(left.count() / 1000000),
                   static_cast<suseconds_t>(left.count() % 1000000)};
    timeval tv{};
    timeval* wait = ares_timeout(lookup->channel, &max_tv, &tv);
    int ms = last ? 0 : static_cast<int>(wait->tv_sec * 1000 + (wait->tv_usec + 999) / 1000);
    int ready = poll(fds, n, ms);
    if (ready < 0 && errno != EINTR) break;
    if (ready <= 0) {
      if (!last) ares_process_fd(lookup->channel, ARES_SOCKET_BAD, ARES_SOCKET_BAD);  // timeouts
      continue;
    }
    for (int i = 0; i < n && !lookup->done; ++i) {
      if (!fds[i].revents) continue;
      bool in = fds[i].revents & (POLLIN | POLLERR | POLLHUP);
      bool out = fds[i].revents & (POLLOUT | POLLERR | POLLHUP);
      ares_process_fd(lookup->channel, in ? fds[i].fd : ARES_SOCKET_BAD,
                      out ? fds[i].fd : ARES_SOCKET_BAD);
    }
  }
  std::optional<std::string> value = lookup->done ? std::move(lookup->value) : std::nullopt;
  lookup->value.reset();
  EndLookup(lookup);
  return value;
}

}  // namespace tesmor
