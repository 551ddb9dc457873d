/*
 * Opens the TCP connection by trying the resolved addresses in order and returning the first
 * socket that works. Dial asks the proxy setting about each address, then either connects to it
 * directly or connects to the proxy and has Tunnel ask for that address. The sockets are
 * non-blocking, and WaitFd does the waiting for connects, sends and reads against a deadline; name
 * resolution has none. A failed address leaves its reason in the error string, which the next
 * failure overwrites, and the loop moves on.
 */
#include "cmd/client/transport/dial.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <string_view>
#include <vector>

#include "cmd/client/transport/proxy.h"
#include "ending.h"

namespace tesmor {
namespace {

// The port is already inside addr, because getaddrinfo was given it as the service, so ConnectTo
// needs no port of its own.
struct Address {
  sockaddr_storage addr{};
  socklen_t len = 0;
  std::string text;  // numeric, without brackets
  bool v6 = false;
};

// The brackets keep the port apart from the address's own colons: ::1 with port 443 becomes
// [::1]:443.
std::string HostPort(const Address& a, int port) {
  return (a.v6 ? "[" + a.text + "]" : a.text) + ":" + std::to_string(port);
}

std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Resolves `host` for `port`: its addresses in the resolver's order, duplicates dropped.
bool Resolve(const std::string& host, int port, std::vector<Address>* out, std::string* err) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Without a socket type getaddrinfo would list an address once for each type it supports.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const std::string service = std::to_string(port);
  const int rc = getaddrinfo(host.c_str(), service.c_str(), &hints, &found);
  // For EAI_SYSTEM the real reason is in errno; the other codes have their own text.
  if (rc != 0) {
    *err = "resolve " + host + ": " +
           Lower(rc == EAI_SYSTEM ? ErrnoText(errno) : std::string(gai_strerror(rc)));
    return false;
  }
  for (addrinfo* ai = found; ai != nullptr; ai = ai->ai_next) {
    if (ai->ai_family != AF_INET && ai->ai_family != AF_INET6) continue;
    Address a;
    // Copied out because the list is freed below. The family check above leaves only IPv4 and IPv6
    // addresses, which both fit in sockaddr_storage.
    std::memcpy(&a.addr, ai->ai_addr, ai->ai_addrlen);
    a.len = ai->ai_addrlen;
    a.v6 = ai->ai_family == AF_INET6;
    char text[INET6_ADDRSTRLEN] = {0};
    const void* raw = a.v6 ? static_cast<const void*>(
                                 &reinterpret_cast<sockaddr_in6*>(ai->ai_addr)->sin6_addr)
                           : static_cast<const void*>(
                                 &reinterpret_cast<sockaddr_in*>(ai->ai_addr)->sin_addr);
    inet_ntop(ai->ai_family, raw, text, sizeof text);
    a.text = text;
    bool seen = false;
    for (const Address& b : *out) seen = seen || b.text == a.text;
    if (!seen) out->push_back(std::move(a));
  }
  freeaddrinfo(found);
  if (out->empty()) {
    *err = "resolve " + host + ": no address";
    return false;
  }
  return true;
}

// Connects a non-blocking socket to `a` by `deadline`; -1 with errno-based `why` on failure.
int ConnectTo(const Address& a, Deadline deadline, std::string* why) {
  int fd = socket(a.addr.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP);
  if (fd < 0) {
    *why = ErrnoText(errno);
    return -1;
  }
  int one = 1;
  // Small writes then go out at once instead of waiting for earlier data to be acknowledged.
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  if (connect(fd, reinterpret_cast<const sockaddr*>(&a.addr), a.len) != 0) {
    if (errno != EINPROGRESS) {
      *why = ErrnoText(errno);
      close(fd);
      return -1;
    }
    // A pending connect makes the socket writable when it fails as well as when it succeeds, so
    // SO_ERROR has to be read to tell the two apart.
    const int ready = WaitFd(fd, POLLOUT, deadline);
    int soerr = 0;
    socklen_t len = sizeof soerr;
    if (ready == 1) getsockopt(fd, SOL_SOCKET, SO_ERROR, &soerr, &len);
    if (ready != 1 || soerr != 0) {
      *why = ready == 0   ? "no answer within " + std::to_string(kConnectTimeout.count()) + " s"
             : ready < 0 ? ErrnoText(errno)
                         : ErrnoText(soerr);
      close(fd);
      return -1;
    }
  }
  return fd;
}

// Sends all of `text` on the non-blocking socket by `deadline`.
bool SendAll(int fd, std::string_view text, Deadline deadline, std::string* why) {
  while (!text.empty()) {
    // MSG_NOSIGNAL turns a write to a closed connection into an EPIPE error instead of a SIGPIPE
    // that could end the process. A send may take only part of the text; the loop goes on with the
    // rest.
    ssize_t n = send(fd, text.data(), text.size(), MSG_NOSIGNAL);
    if (n > 0) {
      text.remove_prefix(static_cast<size_t>(n));
    } else if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
      if (WaitFd(fd, POLLOUT, deadline) != 1) {
        *why = "no answer within " + std::to_string(kConnectTimeout.count()) + " s";
        return false;
      }
    } else {
      *why = ErrnoText(errno);
      return false;
    }
  }
  return true;
}

// Asks the proxy on `fd` for a tunnel to `target`; reads its answer up to the blank line and
// not a byte further, since the service's bytes follow.
bool Tunnel(int fd, const std::string& target, const ProxySetting& setting, Deadline deadline,
            std::string* err) {
  const std::string proxy = "proxy " + setting.proxy.display;
  // The target is an address resolved here, not the service's name, so the proxy has no name to
  // look up.
  std::string request = "CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\n";
  if (!setting.proxy.authorization.empty()) {
    request += "Proxy-Authorization: " + setting.proxy.authorization + "\r\n";
  }
  request += "\r\n";
  std::string why;
  if (!SendAll(fd, request, deadline, &why)) {
    *err = proxy + " (" + setting.variable + "): " + why;
    return false;
  }
  std::string answer;
  // The size check comes first because size() - 4 would wrap around on a shorter answer.
  while (answer.size() < 4 || answer.compare(answer.size() - 4, 4, "\r\n\r\n") != 0) {
    // Bounds the memory and time spent on a proxy that never sends the blank line.
    if (answer.size() > 16 * 1024) {
      *err = proxy + " answered with an over-long header";
      return false;
    }
    char c;
    ssize_t n = recv(fd, &c, 1, 0);
    if (n == 1) {
      answer += c;
    } else if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
      if (WaitFd(fd, POLLIN, deadline) != 1) {
        *err = proxy + " did not answer the CONNECT request within " +
               std::to_string(kConnectTimeout.count()) + " s";
        return false;
      }
    } else {
      *err = proxy + " closed the connection without answering the CONNECT request" +
             (n < 0 ? " (" + ErrnoText(errno) + ")" : "");
      return false;
    }
  }
  // "HTTP/1.1 200 Connection established"
  const std::string line = answer.substr(0, answer.find("\r\n"));
  const size_t space = line.find(' ');
  const std::string status_text = space == std::string::npos ? line : line.substr(space + 1);
  // Only status 200 opens the tunnel. The character after it must be a space or the end, so "200"
  // and "200 OK" pass while "2000" and "407 Proxy Authentication Required" do not.
  if (line.rfind("HTTP/1.", 0) != 0 || status_text.rfind("200", 0) != 0 ||
      (status_text.size() > 3 && status_text[3] != ' ')) {
    *err = proxy + " answered " + status_text;
    return false;
  }
  return true;
}

}  // namespace

int WaitFd(int fd, short events, Deadline deadline) {
  for (;;) {
    int timeout = -1;
    if (deadline != Deadline::max()) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return 0;
      // The cast drops the fraction of a millisecond, so one is added to keep poll from waking
      // early: 1.7 ms left becomes a timeout of 2.
      timeout = static_cast<int>(left.count()) + 1;
    }
    pollfd p{fd, events, 0};
    const int rc = poll(&p, 1, timeout);
    if (rc > 0) return 1;
    // After a timeout or an interrupting signal the loop works out the time left again, so signals
    // do not extend the wait.
    if (rc < 0 && errno != EINTR) return -1;
  }
}

int Dial(const std::string& host, int port, std::string* peer, std::string* err) {
  const ProxySetting setting = ProxyFromEnv();
  std::vector<Address> addresses;
  if (!Resolve(host, port, &addresses, err)) return -1;
  std::vector<Address> proxies;  // resolved when first needed
  for (const Address& a : addresses) {
    const std::string target = HostPort(a, port);
    // Each address gets a fresh limit, so one that never answers does not use up the time of the
    // next.
    const Deadline deadline = std::chrono::steady_clock::now() + kConnectTimeout;
    std::string why;
    if (!UsesProxy(setting, a.text)) {
      int fd = ConnectTo(a, deadline, &why);
      if (fd >= 0) {
        *peer = target;
        return fd;
      }
      *err = "dial " + target + ": " + why;
      continue;
    }
    // Checked only once an address needs the proxy, so a bad setting does not stop addresses that
    // bypass it.
    if (!setting.error.empty()) {
      *err = setting.error;
      return -1;
    }
    const std::string proxy = setting.proxy.display;
    if (proxies.empty()) {
      std::string resolve_err;
      if (!Resolve(setting.proxy.host, setting.proxy.port, &proxies, &resolve_err)) {
        *err = "proxy " + proxy + " (" + setting.variable + "): " + resolve_err;
        return -1;
      }
    }
    int fd = -1;
    for (const Address& p : proxies) {
      fd = ConnectTo(p, deadline, &why);
      if (fd >= 0) break;
    }
    if (fd < 0) {
      *err = "proxy " + proxy + " (" + setting.variable + "): " + why;
      continue;
    }
    // The tunnel has its own 20 s, counted from here, whatever the connect took.
    if (Tunnel(fd, target, setting, std::chrono::steady_clock::now() + kConnectTimeout, err)) {
      *peer = target;
      return fd;
    }
    // Tunnel leaves the socket open when it fails, so it is closed here before the next address;
    // on success the caller owns it.
    close(fd);
  }
  return -1;
}

}  // namespace tesmor
