/*
 * Opens a listening TCP socket, announces its address on standard output, and then hands each
 * accepted connection to its own thread. A caller passes the descriptor from ListenAnnounced to
 * AcceptForever, which does not return. The announcement comes after listen succeeds, so whoever
 * reads it can connect at once.
 */
#include "tests/support/listener.h"

#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <thread>

namespace tesmor::testing {

int ListenAnnounced(const std::string& listen, std::string* error) {
  const size_t colon = listen.rfind(':');
  if (colon == std::string::npos) {
    *error = "-listen needs ADDR:PORT";
    return -1;
  }
  const std::string shown = listen.substr(0, colon), port = listen.substr(colon + 1);
  // getaddrinfo wants an IPv6 address without brackets, while the announcement keeps them as
  // given: "[::1]:0" resolves "::1".
  std::string host = shown;
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE;
  addrinfo* ai = nullptr;
  if (getaddrinfo(host.c_str(), port.c_str(), &hints, &ai) != 0) {
    *error = "bad address " + listen;
    return -1;
  }
  const int lfd = socket(ai->ai_family, ai->ai_socktype, 0);
  const int one = 1;
  if (lfd < 0 || setsockopt(lfd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0 ||
      bind(lfd, ai->ai_addr, ai->ai_addrlen) != 0 || ::listen(lfd, 16) != 0) {
    *error = "cannot listen on " + listen + ": " + std::strerror(errno);
    freeaddrinfo(ai);
    if (lfd >= 0) close(lfd);
    return -1;
  }
  freeaddrinfo(ai);
  sockaddr_storage bound{};
  socklen_t len = sizeof bound;
  // Asks for the bound port, since port 0 leaves the choice to the kernel.
  getsockname(lfd, reinterpret_cast<sockaddr*>(&bound), &len);
  char bound_port[16];
  getnameinfo(reinterpret_cast<sockaddr*>(&bound), len, nullptr, 0, bound_port,
              sizeof bound_port, NI_NUMERICSERV);
  std::printf("listening on %s:%s\n", shown.c_str(), bound_port);
  // Output to a pipe is buffered, so a waiting reader would otherwise see nothing.
  std::fflush(stdout);
  return lfd;
}

void AcceptForever(int lfd, void (*serve)(void* arg, int fd), void* arg) {
  for (;;) {
    const int fd = accept(lfd, nullptr, nullptr);
    if (fd < 0) continue;
    // Nothing joins these threads: serve must close fd itself, and arg is shared by all of them.
    std::thread(serve, arg, fd).detach();
  }
}

}  // namespace tesmor::testing
