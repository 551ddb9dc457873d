#include "cmd/client/transport/tls_session.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "cmd/client/transport/cert_text.h"
#include "ending.h"
#include "pkg/util/openssl_start.h"
#include "pkg/util/server_chain.h"

namespace tesmor {
namespace {

// TLS 1.2 suites: the secure ones less those HTTP/2 forbids (RFC 7540, Appendix A), which
// leaves the ephemeral key exchanges with an AEAD cipher. TLS 1.3 suites are all allowed.
constexpr char kTls12Suites[] =
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:"
    "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:"
    "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305";
// TLS 1.3 suites, AES-128-GCM first, as Go's TLS and the browsers order them on machines with
// AES instructions: OpenSSL's default puts AES-256-GCM first, which costs about 20 % more CPU
// per byte received (openssl speed -evp aes-{128,256}-gcm -decrypt, 16 KiB blocks: 2.55
// against 2.12 GB/s) for no protection that matters here.
constexpr char kTls13Suites[] =
    "TLS_AES_128_GCM_SHA256:TLS_AES_256_GCM_SHA384:TLS_CHACHA20_POLY1305_SHA256";
constexpr unsigned char kAlpnH2[] = {2, 'h', '2'};
// Key exchange groups, P-256 first: gRPC's C-core servers take only P-256, and a first key
// share for anything else costs a HelloRetryRequest, a whole round trip more.
constexpr char kGroups[] = "P-256:X25519:P-384:P-521";
// Two records. OpenSSL moves whatever it read ahead to the front of its buffer before each
// record it takes out (to align the payload), so a large buffer is copied over and over: at
// 256 KiB that was a third of the client's CPU while streaming.
constexpr size_t kReadAhead = 32 * 1024;

// Socket I/O for OpenSSL with MSG_NOSIGNAL: a service that goes away must fail the write,
// not raise SIGPIPE, which the program keeps for its own standard output.
int SockWrite(BIO* bio, const char* buf, size_t n, size_t* written) {
  const int fd = static_cast<int>(reinterpret_cast<intptr_t>(BIO_get_data(bio)));
  BIO_clear_retry_flags(bio);
  ssize_t r = send(fd, buf, n, MSG_NOSIGNAL);
  if (r < 0) {
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) BIO_set_retry_write(bio);
    return 0;
  }
  *written = static_cast<size_t>(r);
  return 1;
}

int SockRead(BIO* bio, char* buf, size_t n, size_t* got) {
  const int fd = static_cast<int>(reinterpret_cast<intptr_t>(BIO_get_data(bio)));
  BIO_clear_retry_flags(bio);
  ssize_t r = recv(fd, buf, n, 0);
  if (r < 0) {
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) BIO_set_retry_read(bio);
    return 0;
  }
  if (r == 0) errno = 0;  // end of stream, not an error of the system
  *got = static_cast<size_t>(r);
  return r > 0 ? 1 : 0;
}

long SockCtrl(BIO*, int cmd, long, void*) { return cmd == BIO_CTRL_FLUSH ? 1 : 0; }

BIO_METHOD* SocketMethod() {
  static BIO_METHOD* method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "tesmor socket");
    BIO_meth_set_write_ex(m, SockWrite);
    BIO_meth_set_read_ex(m, SockRead);
    BIO_meth_set_ctrl(m, SockCtrl);
    return m;
  }();
  return method;
}

int LinkIndex() {
  static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return index;
}

// What the trace shows of a chain our verifier refused: every certificate presented, the
// check that failed, and the CA file's certificates.
TraceChainRefusedEvent RefusalEvent(const TlsContext& t, const TlsLink& link,
                                    STACK_OF(X509)* chain, const ChainFinding& f) {
  using Check = TraceChainRefusedEvent::Check;
  TraceChainRefusedEvent e;
  e.peer = link.peer;
  for (int i = 0; chain != nullptr && i < sk_X509_num(chain); ++i) {
    X509* cert = sk_X509_value(chain, i);
    e.presented.push_back(CertificateFields(cert));
    if (f.at != nullptr && e.at < 0 && X509_cmp(cert, f.at.get()) == 0) e.at = i;
  }
  e.check = f.check == ChainFinding::Check::kName          ? Check::kName
            : f.check == ChainFinding::Check::kNoCertificate ? Check::kNoCertificate
                                                             : Check::kPath;
  e.reason = f.reason;
  if (e.at < 0 && f.at != nullptr) e.at_subject = NameText(X509_get_subject_name(f.at.get()));
  e.system_roots = f.system_roots;
  e.server_name = t.config.server_name;
  e.ca_file = t.config.trust.ca_source;
  for (const X509Ptr& ca : t.config.trust.ca_certs) {
    e.ca_certs.push_back(CertificateFields(ca.get()));
  }
  return e;
}

// Our verifier in place of OpenSSL's: the whole chain check and the name check.
int VerifyServer(X509_STORE_CTX* store_ctx, void* arg) {
  const TlsContext* t = static_cast<const TlsContext*>(arg);
  SSL* ssl = static_cast<SSL*>(
      X509_STORE_CTX_get_ex_data(store_ctx, SSL_get_ex_data_X509_STORE_CTX_idx()));
  TlsLink* link = static_cast<TlsLink*>(SSL_get_ex_data(ssl, LinkIndex()));
  std::string err;
  ChainFinding finding;
  STACK_OF(X509)* chain = X509_STORE_CTX_get0_untrusted(store_ctx);
  if (VerifyServerChain(chain, t->config.server_name, t->config.trust, &err, &finding)) {
    return 1;
  }
  if (TraceOn()) TraceChainRefused(RefusalEvent(*t, *link, chain, finding));
  link->verify_error = std::move(err);
  X509_STORE_CTX_set_error(store_ctx, X509_V_ERR_APPLICATION_VERIFICATION);
  return 0;
}

// Whether some certificate of the chain was issued by an authority the server named; true
// when it named none.
bool IssuedByNamedAuthority(SSL* ssl, X509* leaf, STACK_OF(X509)* rest) {
  const STACK_OF(X509_NAME)* names = SSL_get0_peer_CA_list(ssl);
  if (names == nullptr || sk_X509_NAME_num(names) == 0) return true;
  auto named = [names](X509* cert) {
    for (int i = 0; i < sk_X509_NAME_num(names); ++i) {
      if (X509_NAME_cmp(sk_X509_NAME_value(names, i), X509_get_issuer_name(cert)) == 0) {
        return true;
      }
    }
    return false;
  };
  if (named(leaf)) return true;
  for (int i = 0; rest != nullptr && i < sk_X509_num(rest); ++i) {
    if (named(sk_X509_value(rest, i))) return true;
  }
  return false;
}

// Runs when the server asks for a certificate. Leaving the session without one makes
// OpenSSL answer with an empty certificate list; so does a key for which no signature scheme
// of the server's request fits.
int ChooseClientCertificate(SSL* ssl, void* arg) {
  const TlsContext* t = static_cast<const TlsContext*>(arg);
  TlsLink* link = static_cast<TlsLink*>(SSL_get_ex_data(ssl, LinkIndex()));
  const KeyPair& id = t->config.identity;
  link->certificate_requested = true;
  STACK_OF_X509* intermediates = ClientIntermediates(*t);
  if (!IssuedByNamedAuthority(ssl, id.leaf.get(), intermediates)) return 1;
  if (SSL_use_certificate(ssl, id.leaf.get()) != 1 ||
      SSL_use_PrivateKey(ssl, id.key.get()) != 1 || SSL_set1_chain(ssl, intermediates) != 1) {
    ERR_clear_error();
    SSL_certs_clear(ssl);
    return 1;
  }
  link->certificate_sent = true;
  return 1;
}

// Alerts that mean the service did not accept the client certificate.
bool IsCertificateAlert(int alert) {
  switch (alert) {
    case SSL_AD_BAD_CERTIFICATE:
    case SSL_AD_UNSUPPORTED_CERTIFICATE:
    case SSL_AD_CERTIFICATE_REVOKED:
    case SSL_AD_CERTIFICATE_EXPIRED:
    case SSL_AD_CERTIFICATE_UNKNOWN:
    case SSL_AD_UNKNOWN_CA:
    case SSL_AD_ACCESS_DENIED:
    case SSL_AD_CERTIFICATE_REQUIRED:
      return true;
    default:
      return false;
  }
}

// Describes a failed TLS operation: our verifier's finding, an alert from the service, the
// connection ending, or OpenSSL's reason. Empties OpenSSL's error queue.
std::string Describe(TlsLink* link, int ssl_error, bool handshake) {
  const int saved_errno = errno;
  const unsigned long e = ERR_peek_last_error();
  ERR_clear_error();
  if (!link->verify_error.empty()) return link->verify_error;
  if (ssl_error == SSL_ERROR_SSL && ERR_GET_LIB(e) == ERR_LIB_SSL &&
      ERR_GET_REASON(e) >= SSL_AD_REASON_OFFSET) {
    const int alert = ERR_GET_REASON(e) - SSL_AD_REASON_OFFSET;
    link->got_alert = true;
    // OpenSSL names every alert in its reason text ("tlsv13 alert certificate required");
    // its table of alert names lacks those TLS 1.3 added.
    const char* reason = OpenSslReason(e);
    std::string name = reason != nullptr ? reason : "";
    const size_t at = name.find("alert ");
    name = at != std::string::npos ? name.substr(at + 6) : SSL_alert_desc_string_long(alert);
    if (IsCertificateAlert(alert)) {
      return "tls: the service refused the client certificate (alert: " + name + ")";
    }
    return std::string("tls: the service ended the ") + (handshake ? "handshake" : "connection") +
           " (alert: " + name + ")";
  }
  if (ssl_error == SSL_ERROR_ZERO_RETURN ||
      (ssl_error == SSL_ERROR_SYSCALL &&
       (saved_errno == 0 || saved_errno == ECONNRESET || saved_errno == EPIPE))) {
    link->peer_closed = true;
  }
  if (ssl_error == SSL_ERROR_ZERO_RETURN || (ssl_error == SSL_ERROR_SYSCALL && saved_errno == 0)) {
    return handshake ? "tls: the service closed the connection during the handshake"
                     : "the service closed the connection";
  }
  if (ssl_error == SSL_ERROR_SYSCALL) {
    return std::string(handshake ? "tls: handshake: " : "connection: ") + ErrnoText(saved_errno);
  }
  const char* reason = OpenSslReason(e);
  return std::string(handshake ? "tls: handshake failed: " : "tls: ") +
         (reason != nullptr ? reason : "unknown error");
}

TlsWant WantOf(int ssl_error) { return ssl_error == SSL_ERROR_WANT_WRITE ? POLLOUT : POLLIN; }

}  // namespace

TlsContext::~TlsContext() {
  if (intermediates != nullptr) sk_X509_pop_free(intermediates, X509_free);
  if (ctx != nullptr) SSL_CTX_free(ctx);
}

TlsLink::~TlsLink() {
  if (ssl != nullptr) SSL_free(ssl);
  if (fd >= 0) close(fd);
}

bool InitTlsContext(TlsContext* t, ClientTlsConfig config, bool require_alpn, std::string* err) {
  t->config = std::move(config);
  t->require_alpn = require_alpn;
  t->ctx = SSL_CTX_new(TLS_client_method());
  if (t->ctx == nullptr || SSL_CTX_set_min_proto_version(t->ctx, TLS1_2_VERSION) != 1 ||
      SSL_CTX_set_cipher_list(t->ctx, kTls12Suites) != 1 ||
      SSL_CTX_set_ciphersuites(t->ctx, kTls13Suites) != 1 ||
      SSL_CTX_set1_groups_list(t->ctx, kGroups) != 1 ||
      SSL_CTX_set_alpn_protos(t->ctx, kAlpnH2, sizeof kAlpnH2) != 0) {
    const char* reason = OpenSslReason(ERR_peek_last_error());
    *err = std::string("tls: cannot set up the TLS context: ") +
           (reason != nullptr ? reason : "unknown error");
    ERR_clear_error();
    return false;
  }
  // Reading ahead takes records from the socket with one recv, where OpenSSL would otherwise
  // make two per record (header, then body).
  SSL_CTX_set_read_ahead(t->ctx, 1);
  SSL_CTX_set_default_read_buffer_len(t->ctx, kReadAhead);
  SSL_CTX_set_session_cache_mode(t->ctx, SSL_SESS_CACHE_OFF);
  SSL_CTX_set_options(t->ctx, SSL_OP_NO_TICKET | SSL_OP_NO_RENEGOTIATION);
  SSL_CTX_set_mode(t->ctx, SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER | SSL_MODE_ENABLE_PARTIAL_WRITE);
  SSL_CTX_set_verify(t->ctx, SSL_VERIFY_PEER, nullptr);
  SSL_CTX_set_cert_verify_callback(t->ctx, VerifyServer, t);
  SSL_CTX_set_cert_cb(t->ctx, ChooseClientCertificate, t);
  return true;
}

STACK_OF_X509* ClientIntermediates(const TlsContext& t) {
  if (t.intermediates != nullptr) return t.intermediates;
  const KeyPair& id = t.config.identity;
  t.intermediates = sk_X509_new_null();
  for (size_t i = 1; i < id.chain_der.size(); ++i) {
    const unsigned char* p = reinterpret_cast<const unsigned char*>(id.chain_der[i].data());
    X509* cert = d2i_X509(nullptr, &p, static_cast<long>(id.chain_der[i].size()));
    if (cert != nullptr) sk_X509_push(t.intermediates, cert);
  }
  ERR_clear_error();
  return t.intermediates;
}

bool TlsStart(const TlsContext& t, TlsLink* link, std::string* err) {
  link->ssl = SSL_new(t.ctx);
  BIO* bio = BIO_new(SocketMethod());
  if (link->ssl == nullptr || bio == nullptr) {
    BIO_free(bio);
    *err = "cannot start a session";
    ERR_clear_error();
    return false;
  }
  BIO_set_data(bio, reinterpret_cast<void*>(static_cast<intptr_t>(link->fd)));
  BIO_set_init(bio, 1);
  SSL_set_bio(link->ssl, bio, bio);
  SSL_set_ex_data(link->ssl, LinkIndex(), link);
  const std::string& name = t.config.server_name;
  if (!IsIpAddress(name)) SSL_set_tlsext_host_name(link->ssl, name.c_str());
  return true;
}

int TlsHandshakeStep(const TlsContext& t, TlsLink* link, TlsWant* want, bool* alpn,
                     std::string* err) {
  *alpn = false;
  ERR_clear_error();
  const int rc = SSL_connect(link->ssl);
  if (rc != 1) {
    const int e = SSL_get_error(link->ssl, rc);
    if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
      *want = WantOf(e);
      return 0;
    }
    *err = Describe(link, e, /*handshake=*/true);
    return -1;
  }
  const unsigned char* proto = nullptr;
  unsigned int len = 0;
  SSL_get0_alpn_selected(link->ssl, &proto, &len);
  if (len == 0 && t.require_alpn) {
    *alpn = true;
    *err = "credentials: cannot check peer: missing selected ALPN property";
    return -1;
  }
  return 1;
}

TraceTlsEvent TlsTraceInfo(const TlsContext& t, const TlsLink& link) {
  TraceTlsEvent e;
  e.peer = link.peer;
  e.version = SSL_get_version(link.ssl);
  e.cipher = SSL_get_cipher_name(link.ssl);
  const unsigned char* alpn = nullptr;
  unsigned int alpn_len = 0;
  SSL_get0_alpn_selected(link.ssl, &alpn, &alpn_len);
  e.alpn.assign(reinterpret_cast<const char*>(alpn), alpn_len);
  X509* server = SSL_get0_peer_certificate(link.ssl);
  if (server != nullptr) {
    e.server_subject = NameText(X509_get_subject_name(server));
    e.server_sans = SanText(server);
    e.server_issuer = NameText(X509_get_issuer_name(server));
    e.server_expiry = ExpiryText(server);
  }
  e.certificate_requested = link.certificate_requested;
  e.certificate_sent = link.certificate_sent;
  X509* ours = t.config.identity.leaf.get();
  if (ours != nullptr) {
    e.client_subject = NameText(X509_get_subject_name(ours));
    e.client_expiry = ExpiryText(ours);
  }
  return e;
}

ssize_t TlsReadSome(TlsLink* link, uint8_t* buf, size_t size, TlsWant* want, std::string* err) {
  size_t got = 0;
  ERR_clear_error();
  const int rc = SSL_read_ex(link->ssl, buf, size, &got);
  if (rc == 1) return static_cast<ssize_t>(got);
  const int e = SSL_get_error(link->ssl, rc);
  if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
    *want = WantOf(e);
    return 0;
  }
  *err = Describe(link, e, /*handshake=*/false);
  return -1;
}

ssize_t TlsWriteSome(TlsLink* link, std::string_view bytes, TlsWant* want, std::string* err) {
  size_t wrote = 0;
  ERR_clear_error();
  const int rc = SSL_write_ex(link->ssl, bytes.data(), bytes.size(), &wrote);
  if (rc == 1) return static_cast<ssize_t>(wrote);
  const int e = SSL_get_error(link->ssl, rc);
  if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
    *want = WantOf(e);
    return 0;
  }
  *err = Describe(link, e, /*handshake=*/false);
  return -1;
}

}  // namespace tesmor
