// tesmor-tls-floor: the least a client of the service does before its first request, as a
// whole process: load the key pair and the service CA, build one SSL_CTX, connect, complete the
// mutual-TLS handshake with ALPN h2, and see the service accept it. bench/run.sh times it beside
// an empty commit and an empty push.
//
//   tesmor-tls-floor CERT KEY CA [HOST [PORT]]
//
// CERT is the client certificate followed by its intermediates, KEY its private key, CA the
// service's root (all PEM). HOST defaults to 127.0.0.1 and PORT to 6060. The server name sent
// (SNI) and checked against its certificate is HOST, or "localhost" when HOST is a numeric
// address.
//
// In TLS 1.3 the client's certificate is checked after the client's last handshake message,
// so the handshake alone does not prove the service took it. After the handshake the program
// sends the HTTP/2 connection preface with an empty SETTINGS frame and waits for the first
// frame header the service sends back (its own SETTINGS); a refused certificate shows up as an
// alert instead. Exit status 0 then, 1 with a line on stderr on any failure.
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "bench/fail.h"

namespace tesmor::bench {
namespace {

constexpr int kExitOk = 0;
constexpr int kExitFailure = 1;
constexpr size_t kFrameHeader = 9;

[[noreturn]] void Fail(const std::string& what) { FailAs("tesmor-tls-floor", what); }

BIO* OpenPem(const char* path) {
  BIO* bio = BIO_new_file(path, "r");
  if (bio == nullptr) Fail(std::string("cannot open ") + path);
  return bio;
}

// The leaf and its intermediates from CERT, the key from KEY, the root from CA, each parsed
// once into the one context.
void LoadIdentity(SSL_CTX* ctx, const char* cert, const char* key, const char* ca) {
  BIO* bio = OpenPem(cert);
  X509* leaf = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  if (leaf == nullptr) Fail(std::string("no certificate in ") + cert);
  if (SSL_CTX_use_certificate(ctx, leaf) != 1) Fail("cannot use the client certificate");
  X509_free(leaf);
  while (X509* inter = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
    if (SSL_CTX_add0_chain_cert(ctx, inter) != 1) Fail("cannot add an intermediate");
  }
  ERR_clear_error();  // the end of the file, seen as a missing PEM block
  BIO_free(bio);

  bio = OpenPem(key);
  EVP_PKEY* pkey = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  if (pkey == nullptr) Fail(std::string("no private key in ") + key);
  if (SSL_CTX_use_PrivateKey(ctx, pkey) != 1) Fail("cannot use the private key");
  EVP_PKEY_free(pkey);
  if (SSL_CTX_check_private_key(ctx) != 1) Fail("the key does not match the certificate");

  bio = OpenPem(ca);
  X509* root = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  if (root == nullptr) Fail(std::string("no certificate in ") + ca);
  if (X509_STORE_add_cert(SSL_CTX_get_cert_store(ctx), root) != 1) Fail("cannot trust the CA");
  X509_free(root);
}

// A connected TCP socket to HOST:PORT; `numeric` tells whether HOST was an address.
int Connect(const char* host, const char* port, bool* numeric) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
  addrinfo* res = nullptr;
  *numeric = getaddrinfo(host, port, &hints, &res) == 0;
  if (!*numeric) {
    hints.ai_flags = AI_NUMERICSERV;
    int rc = getaddrinfo(host, port, &hints, &res);
    if (rc != 0) Fail(std::string("cannot resolve ") + host + ": " + gai_strerror(rc));
  }
  int fd = -1;
  int err = 0;
  for (addrinfo* a = res; a != nullptr && fd < 0; a = a->ai_next) {
    fd = socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) {
      err = errno;
      continue;
    }
    if (connect(fd, a->ai_addr, a->ai_addrlen) != 0) {
      err = errno;
      close(fd);
      fd = -1;
    }
  }
  freeaddrinfo(res);
  if (fd < 0) {
    Fail(std::string("cannot connect to ") + host + ":" + port + ": " + std::strerror(err));
  }
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

int Main(int argc, char** argv) {
  if (argc < 4 || argc > 6) {
    std::fprintf(stderr, "usage: tesmor-tls-floor CERT KEY CA [HOST [PORT]]\n");
    return kExitFailure;
  }
  const char* host = argc > 4 ? argv[4] : "127.0.0.1";
  const char* port = argc > 5 ? argv[5] : "6060";

  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  if (ctx == nullptr) Fail("SSL_CTX_new");
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  static const unsigned char kAlpn[] = {2, 'h', '2'};
  if (SSL_CTX_set_alpn_protos(ctx, kAlpn, sizeof kAlpn) != 0) Fail("cannot set ALPN");
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  LoadIdentity(ctx, argv[1], argv[2], argv[3]);

  bool numeric = false;
  int fd = Connect(host, port, &numeric);
  const char* name = numeric ? "localhost" : host;

  SSL* ssl = SSL_new(ctx);
  if (ssl == nullptr) Fail("SSL_new");
  SSL_set_fd(ssl, fd);
  SSL_set_tlsext_host_name(ssl, name);
  SSL_set1_host(ssl, name);
  if (SSL_connect(ssl) != 1) Fail("TLS handshake failed");

  const unsigned char* proto = nullptr;
  unsigned int proto_len = 0;
  SSL_get0_alpn_selected(ssl, &proto, &proto_len);
  if (proto_len != 2 || std::memcmp(proto, "h2", 2) != 0) Fail("the server did not select h2");

  // The client connection preface and an empty SETTINGS frame.
  static const char kPreface[] =
      "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"
      "\x00\x00\x00\x04\x00\x00\x00\x00\x00";
  size_t written = 0;
  if (SSL_write_ex(ssl, kPreface, sizeof kPreface - 1, &written) != 1) {
    Fail("cannot send the HTTP/2 preface");
  }
  unsigned char frame[kFrameHeader];
  size_t got = 0;
  while (got < kFrameHeader) {
    size_t n = 0;
    if (SSL_read_ex(ssl, frame + got, kFrameHeader - got, &n) != 1) {
      Fail("the server closed the connection before its first frame");
    }
    got += n;
  }
  if (frame[3] != 0x4) Fail("the server's first frame is not SETTINGS");

  SSL_shutdown(ssl);
  SSL_free(ssl);
  close(fd);
  SSL_CTX_free(ctx);
  return kExitOk;
}

}  // namespace
}  // namespace tesmor::bench

int main(int argc, char** argv) { return tesmor::bench::Main(argc, argv); }
