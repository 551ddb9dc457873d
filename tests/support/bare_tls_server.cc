// tesmor-bare-tls: a test-only TLS server that completes the handshake without selecting any
// ALPN protocol, then reads until the peer closes. Shows that the client refuses a server that
// does not select "h2".
//
//   tesmor-bare-tls -listen ADDR:PORT -cert FILE -key FILE [-ca FILE] [-settings yes]
//
// With -ca it requests a client certificate and checks it against FILE (not requiring one).
// With -settings yes it starts HTTP/2 as a server does, with an empty SETTINGS frame, right
// after the handshake (and then only reads); without it, it sends nothing at all.
// Prints "listening on ADDR:PORT\n" once ready; SIGTERM or SIGINT ends it with status 0.
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "tests/support/listener.h"

namespace {

[[noreturn]] void Fail(const std::string& message) {
  std::fprintf(stderr, "tesmor-bare-tls: %s\n", message.c_str());
  std::exit(1);
}

bool g_settings = false;

void Serve(SSL_CTX* ctx, int fd) {
  SSL* ssl = SSL_new(ctx);
  SSL_set_fd(ssl, fd);
  if (SSL_accept(ssl) == 1) {
    if (g_settings) {
      static const char kEmptySettings[9] = {0, 0, 0, 4, 0, 0, 0, 0, 0};
      SSL_write(ssl, kEmptySettings, sizeof kEmptySettings);
    }
    char buf[4096];
    while (SSL_read(ssl, buf, sizeof buf) > 0) {
    }
  }
  SSL_free(ssl);
  close(fd);
}

}  // namespace

int main(int argc, char** argv) {
  std::string listen = "127.0.0.1:6060", cert, key, ca, settings;
  for (int i = 1; i < argc; ++i) {
    std::string flag = argv[i];
    std::string* target = flag == "-listen" ? &listen
                          : flag == "-cert" ? &cert
                          : flag == "-key"  ? &key
                          : flag == "-ca"   ? &ca
                          : flag == "-settings" ? &settings
                                            : nullptr;
    if (target == nullptr || i + 1 == argc) {
      Fail("usage: tesmor-bare-tls -listen ADDR:PORT -cert FILE -key FILE [-ca FILE] "
           "[-settings yes]");
    }
    *target = argv[++i];
  }
  g_settings = settings == "yes";
  if (cert.empty() || key.empty()) Fail("-cert and -key are required");

  signal(SIGPIPE, SIG_IGN);
  signal(SIGTERM, [](int) { _exit(0); });
  signal(SIGINT, [](int) { _exit(0); });

  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  if (SSL_CTX_use_certificate_chain_file(ctx, cert.c_str()) != 1 ||
      SSL_CTX_use_PrivateKey_file(ctx, key.c_str(), SSL_FILETYPE_PEM) != 1) {
    Fail("cannot load " + cert + " / " + key);
  }
  if (!ca.empty()) {
    if (SSL_CTX_load_verify_locations(ctx, ca.c_str(), nullptr) != 1) Fail("cannot load " + ca);
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  }
  // No ALPN selection callback is set: the server never selects a protocol.

  std::string error;
  const int lfd = tesmor::testing::ListenAnnounced(listen, &error);
  if (lfd < 0) Fail(error);
  tesmor::testing::AcceptForever(
      lfd, [](void* ctx, int fd) { Serve(static_cast<SSL_CTX*>(ctx), fd); }, ctx);
}
