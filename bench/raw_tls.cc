// tesmor-raw-tls: the baseline for the streaming benchmarks. A plain OpenSSL TLS 1.3 sender and
// receiver over one TCP connection, with no HTTP/2 and no gRPC framing, so bench/run.sh can put
// the client's figures beside what the same machine does with TLS alone.
//
//   tesmor-raw-tls send -listen ADDR:PORT -cert F -key F -bytes N -chunk C [-plain yes]
//       accepts one connection, sends N bytes of 'x' in writes of C bytes, shuts the
//       connection down and exits; prints "listening on ADDR:PORT" (the bound port, so
//       PORT may be 0) on standard output once it accepts connections
//   tesmor-raw-tls recv -connect ADDR:PORT -ca F [-name HOST] [-buffer B] [-plain yes]
//       connects, checks the server's certificate against the CA file and HOST (default
//       localhost), and copies every byte received to standard output, one write() per read
//
// Both sides prefer TLS_AES_128_GCM_SHA256, as the client does. With "-plain yes" both speak
// plain TCP instead (-cert, -key and -ca are then not read): what receiving costs without
// TLS, one part of the physical limit bench/run.sh reports.
//
// Exit status 0 on success, 1 on a usage error or any failure (with a line on stderr).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "bench/fail.h"

namespace tesmor::bench {
namespace {

constexpr int kExitOk = 0;

constexpr char kUsage[] =
    "usage: tesmor-raw-tls send -listen ADDR:PORT -cert F -key F -bytes N -chunk C\n"
    "       tesmor-raw-tls recv -connect ADDR:PORT -ca F [-name HOST] [-buffer B]\n";

[[noreturn]] void Fail(const std::string& what) { FailAs("tesmor-raw-tls", what); }

[[noreturn]] void Usage(const std::string& what) { Fail(what + "\n" + kUsage); }

// Writes all of `len` bytes to `fd`; false when the write fails.
bool WriteAll(int fd, const char* p, size_t len) {
  while (len > 0) {
    ssize_t n = write(fd, p, len);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += n;
    len -= static_cast<size_t>(n);
  }
  return true;
}

// Flags as "-name value" pairs; every name in `known` is optional at this level.
std::map<std::string, std::string> ParseFlags(int argc, char** argv,
                                              const std::vector<std::string_view>& known) {
  std::map<std::string, std::string> flags;
  for (int i = 0; i < argc; i += 2) {
    std::string_view name = argv[i];
    if (name.size() < 2 || name[0] != '-') Usage("unexpected argument " + std::string(name));
    name.remove_prefix(1);
    bool ok = false;
    for (std::string_view k : known) ok = ok || k == name;
    if (!ok) Usage("unknown flag -" + std::string(name));
    if (i + 1 >= argc) Usage("flag -" + std::string(name) + " needs a value");
    flags[std::string(name)] = argv[i + 1];
  }
  return flags;
}

std::string Need(const std::map<std::string, std::string>& flags, const char* name) {
  auto it = flags.find(name);
  if (it == flags.end()) Usage(std::string("missing -") + name);
  return it->second;
}

uint64_t Number(const std::string& text, const char* name) {
  uint64_t value = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc() || ptr != text.data() + text.size()) {
    Usage(std::string("-") + name + " needs a number");
  }
  return value;
}

// "A.B.C.D:PORT" as an IPv4 socket address.
sockaddr_in Address(const std::string& text) {
  size_t colon = text.rfind(':');
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  if (colon == std::string::npos ||
      inet_pton(AF_INET, text.substr(0, colon).c_str(), &addr.sin_addr) != 1) {
    Usage("bad address " + text + " (want A.B.C.D:PORT)");
  }
  uint64_t port = Number(text.substr(colon + 1), "port");
  if (port > 65535) Usage("bad port in " + text);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  return addr;
}

bool Plain(std::map<std::string, std::string>& flags) {
  if (flags.count("plain") == 0) return false;
  if (flags["plain"] != "yes") Usage("-plain takes yes");
  return true;
}

SSL_CTX* NewContext(const SSL_METHOD* method) {
  SSL_CTX* ctx = SSL_CTX_new(method);
  if (ctx == nullptr) Fail("SSL_CTX_new");
  SSL_CTX_set_min_proto_version(ctx, TLS1_3_VERSION);
  SSL_CTX_set_max_proto_version(ctx, TLS1_3_VERSION);
  SSL_CTX_set_ciphersuites(ctx, "TLS_AES_128_GCM_SHA256:TLS_AES_256_GCM_SHA384");
  return ctx;
}

int Send(int argc, char** argv) {
  auto flags = ParseFlags(argc, argv, {"listen", "cert", "key", "bytes", "chunk", "plain"});
  sockaddr_in addr = Address(Need(flags, "listen"));
  const uint64_t total = Number(Need(flags, "bytes"), "bytes");
  const uint64_t chunk = Number(Need(flags, "chunk"), "chunk");
  if (chunk == 0 || chunk > (1u << 30)) Usage("-chunk must be from 1 to 1073741824");
  const bool plain = Plain(flags);

  SSL_CTX* ctx = nullptr;
  if (!plain) {
    ctx = NewContext(TLS_server_method());
    if (SSL_CTX_use_certificate_chain_file(ctx, Need(flags, "cert").c_str()) != 1) {
      Fail("cannot load the certificate");
    }
    if (SSL_CTX_use_PrivateKey_file(ctx, Need(flags, "key").c_str(), SSL_FILETYPE_PEM) != 1) {
      Fail("cannot load the key");
    }
  }

  int lfd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (lfd < 0) Fail(std::string("socket: ") + std::strerror(errno));
  int one = 1;
  setsockopt(lfd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (bind(lfd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      listen(lfd, 1) != 0) {
    Fail(std::string("cannot listen: ") + std::strerror(errno));
  }
  socklen_t len = sizeof addr;
  getsockname(lfd, reinterpret_cast<sockaddr*>(&addr), &len);
  char host[INET_ADDRSTRLEN];
  inet_ntop(AF_INET, &addr.sin_addr, host, sizeof host);
  std::string ready =
      "listening on " + std::string(host) + ":" + std::to_string(ntohs(addr.sin_port)) + "\n";
  WriteAll(STDOUT_FILENO, ready.data(), ready.size());

  int fd = accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
  if (fd < 0) Fail(std::string("accept: ") + std::strerror(errno));
  close(lfd);
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);

  std::vector<char> data(static_cast<size_t>(chunk), 'x');
  if (plain) {
    for (uint64_t left = total; left > 0;) {
      const size_t want = static_cast<size_t>(left < chunk ? left : chunk);
      if (!WriteAll(fd, data.data(), want)) Fail(std::string("write: ") + std::strerror(errno));
      left -= want;
    }
    close(fd);
    return kExitOk;
  }
  SSL* ssl = SSL_new(ctx);
  SSL_set_fd(ssl, fd);
  if (SSL_accept(ssl) != 1) Fail("TLS handshake failed");
  // Accepts a partial write of a large chunk, as a stream of records goes out.
  SSL_set_mode(ssl, SSL_MODE_ENABLE_PARTIAL_WRITE);

  uint64_t left = total;
  while (left > 0) {
    size_t want = static_cast<size_t>(left < chunk ? left : chunk);
    size_t off = 0;
    while (off < want) {
      size_t n = 0;
      if (SSL_write_ex(ssl, data.data() + off, want - off, &n) != 1) Fail("SSL_write failed");
      off += n;
    }
    left -= want;
  }
  SSL_shutdown(ssl);
  SSL_free(ssl);
  close(fd);
  SSL_CTX_free(ctx);
  return kExitOk;
}

// Plain TCP: every byte received goes to standard output, one write() per read.
int ReceivePlain(const sockaddr_in& addr, size_t buffer) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0 || connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    Fail(std::string("cannot connect: ") + std::strerror(errno));
  }
  std::vector<char> data(buffer);
  for (;;) {
    const ssize_t n = read(fd, data.data(), data.size());
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      Fail(std::string("read: ") + std::strerror(errno));
    }
    if (!WriteAll(STDOUT_FILENO, data.data(), static_cast<size_t>(n))) {
      Fail(std::string("write: ") + std::strerror(errno));
    }
  }
  close(fd);
  return kExitOk;
}

int Receive(int argc, char** argv) {
  auto flags = ParseFlags(argc, argv, {"connect", "ca", "name", "buffer", "plain"});
  sockaddr_in addr = Address(Need(flags, "connect"));
  const std::string name = flags.count("name") ? flags["name"] : "localhost";
  const uint64_t buffer = flags.count("buffer") ? Number(flags["buffer"], "buffer") : 1 << 20;
  if (buffer == 0 || buffer > (1u << 30)) Usage("-buffer must be from 1 to 1073741824");
  if (Plain(flags)) return ReceivePlain(addr, static_cast<size_t>(buffer));

  SSL_CTX* ctx = NewContext(TLS_client_method());
  if (SSL_CTX_load_verify_locations(ctx, Need(flags, "ca").c_str(), nullptr) != 1) {
    Fail("cannot load the CA file");
  }
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);

  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    Fail(std::string("cannot connect: ") + std::strerror(errno));
  }
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);

  SSL* ssl = SSL_new(ctx);
  SSL_set_fd(ssl, fd);
  SSL_set_tlsext_host_name(ssl, name.c_str());
  SSL_set1_host(ssl, name.c_str());
  if (SSL_connect(ssl) != 1) Fail("TLS handshake failed");

  std::vector<char> data(static_cast<size_t>(buffer));
  for (;;) {
    size_t n = 0;
    if (SSL_read_ex(ssl, data.data(), data.size(), &n) != 1) {
      int err = SSL_get_error(ssl, 0);
      if (err == SSL_ERROR_ZERO_RETURN) break;
      Fail("SSL_read failed before the sender's close_notify");
    }
    if (!WriteAll(STDOUT_FILENO, data.data(), n)) {
      Fail(std::string("write: ") + std::strerror(errno));
    }
  }
  SSL_free(ssl);
  close(fd);
  SSL_CTX_free(ctx);
  return kExitOk;
}

}  // namespace
}  // namespace tesmor::bench

int main(int argc, char** argv) {
  if (argc < 2) tesmor::bench::Usage("missing send or recv");
  std::string_view mode = argv[1];
  if (mode == "send") return tesmor::bench::Send(argc - 2, argv + 2);
  if (mode == "recv") return tesmor::bench::Receive(argc - 2, argv + 2);
  tesmor::bench::Usage("unknown mode " + std::string(mode));
}
