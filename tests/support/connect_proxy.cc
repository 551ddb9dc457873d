// tesmor-connect-proxy: a minimal HTTP CONNECT proxy for end-to-end tests.
//   tesmor-connect-proxy -listen ADDR:PORT -record FILE [-status CODE]
// For each connection it appends the request head (request line and headers, through the
// blank line) to FILE before answering. With status 200 (the default) it connects to the
// requested host:port and relays bytes both ways; with any other status it answers that
// status and closes. Prints "listening on ADDR:PORT" once ready and runs until killed.
#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace {

int status_code = 200;
int record_fd = -1;

bool WriteAll(int fd, const char* data, size_t size) {
  while (size > 0) {
    ssize_t n = write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

bool WriteAll(int fd, const std::string& s) { return WriteAll(fd, s.data(), s.size()); }

// A connected socket to host:port (host may be a bracketed IPv6 literal), or -1.
int Dial(const std::string& authority) {
  size_t colon = authority.rfind(':');
  if (colon == std::string::npos) return -1;
  std::string host = authority.substr(0, colon);
  std::string port = authority.substr(colon + 1);
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (getaddrinfo(host.c_str(), port.c_str(), &hints, &found) != 0) return -1;
  int fd = -1;
  for (addrinfo* a = found; a != nullptr && fd < 0; a = a->ai_next) {
    fd = socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
    if (fd >= 0 && connect(fd, a->ai_addr, a->ai_addrlen) != 0) {
      close(fd);
      fd = -1;
    }
  }
  freeaddrinfo(found);
  return fd;
}

// Copies bytes both ways until both directions have ended; an end of input on one side is
// passed on as a write shutdown of the other.
void Relay(int a, int b) {
  pollfd fds[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
  int peer[2] = {b, a};
  int open_dirs = 2;
  char buf[65536];
  while (open_dirs > 0) {
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      ssize_t n = read(fds[i].fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n > 0 && WriteAll(peer[i], buf, static_cast<size_t>(n))) continue;
      if (n < 0) return;
      shutdown(peer[i], SHUT_WR);
      fds[i].fd = -1;
      --open_dirs;
    }
  }
}

void Serve(int client) {
  std::string got;
  size_t end = std::string::npos;
  char buf[4096];
  while ((end = got.find("\r\n\r\n")) == std::string::npos && got.size() < 65536) {
    ssize_t n = read(client, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  if (end == std::string::npos) {
    close(client);
    return;
  }
  std::string head = got.substr(0, end + 4);
  std::string rest = got.substr(end + 4);
  WriteAll(record_fd, head);

  if (status_code != 200) {
    WriteAll(client, "HTTP/1.1 " + std::to_string(status_code) +
                         " Refused\r\nProxy-Authenticate: Basic realm=\"test\"\r\n"
                         "Content-Length: 0\r\n\r\n");
    close(client);
    return;
  }
  // "CONNECT host:port HTTP/1.x"
  size_t sp1 = head.find(' ');
  size_t sp2 = sp1 == std::string::npos ? sp1 : head.find(' ', sp1 + 1);
  int server = -1;
  if (head.rfind("CONNECT ", 0) == 0 && sp2 != std::string::npos) {
    server = Dial(head.substr(sp1 + 1, sp2 - sp1 - 1));
  }
  if (server < 0) {
    WriteAll(client, "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n");
    close(client);
    return;
  }
  if (WriteAll(client, "HTTP/1.1 200 Connection established\r\n\r\n") &&
      WriteAll(server, rest)) {
    Relay(client, server);
  }
  close(server);
  close(client);
}

[[noreturn]] void Fail(const std::string& message) {
  std::fprintf(stderr, "tesmor-connect-proxy: %s\n", message.c_str());
  std::exit(2);
}

}  // namespace

int main(int argc, char** argv) {
  std::string listen_at, record;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string flag = argv[i];
    if (flag == "-listen") {
      listen_at = argv[i + 1];
    } else if (flag == "-record") {
      record = argv[i + 1];
    } else if (flag == "-status") {
      status_code = std::atoi(argv[i + 1]);
    } else {
      Fail("unknown flag " + flag);
    }
  }
  if (argc % 2 != 1 || listen_at.empty() || record.empty() || status_code < 100 ||
      status_code > 999) {
    Fail("usage: tesmor-connect-proxy -listen ADDR:PORT -record FILE [-status CODE]");
  }
  record_fd = open(record.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (record_fd < 0) Fail("cannot open " + record);
  signal(SIGPIPE, SIG_IGN);

  size_t colon = listen_at.rfind(':');
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  if (colon == std::string::npos ||
      inet_pton(AF_INET, listen_at.substr(0, colon).c_str(), &addr.sin_addr) != 1) {
    Fail("-listen needs IPV4:PORT");
  }
  addr.sin_port = htons(static_cast<uint16_t>(std::atoi(listen_at.c_str() + colon + 1)));
  int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      listen(listener, 64) != 0) {
    Fail("cannot listen on " + listen_at);
  }
  std::printf("listening on %s\n", listen_at.c_str());
  std::fflush(stdout);
  for (;;) {
    int client = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) continue;
    std::thread(Serve, client).detach();
  }
}
