// The client's TLS over a connected socket, with OpenSSL used directly: one context per
// connection object, built from the client TLS configuration, and one session per socket.
//
// The context offers ALPN "h2", TLS 1.2 at least (for TLS 1.2 only the ephemeral AEAD suites
// that HTTP/2 permits), sends the service name in SNI, checks the server's chain and name
// with our own verifier against the configuration's trust anchors, and sends the client
// chain only when it suits the server's request (OpenSSL picks a signature scheme the server
// accepts for the key, we check the named authorities); otherwise an empty certificate list.
// When the verifier refuses the server's chain, the trace (when on) gets what the server
// presented, which check failed and the CA file's certificates, before the handshake fails.
//
// A TlsLink is used by one thread at a time: the handshake runs on the program's thread (the
// connection race), reads and writes of the established link on the link's own thread. The
// TlsContext is shared by both and only read once made: it must outlive every TlsLink made
// from it and must not move (OpenSSL's callbacks hold its address).
#ifndef TESMOR_CMD_CLIENT_TRANSPORT_TLS_SESSION_H_
#define TESMOR_CMD_CLIENT_TRANSPORT_TLS_SESSION_H_

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "cmd/client/transport/trace.h"
#include "pkg/util/tls_config.h"

typedef struct ssl_ctx_st SSL_CTX;
typedef struct ssl_st SSL;
typedef struct stack_st_X509 STACK_OF_X509;

namespace tesmor {

struct TlsContext {
  SSL_CTX* ctx = nullptr;
  ClientTlsConfig config;
  bool require_alpn = true;                // the server must select "h2"
  // The client chain after the leaf, parsed when first needed (ClientIntermediates), on the
  // program's thread.
  mutable STACK_OF_X509* intermediates = nullptr;
  TlsContext() = default;
  TlsContext(const TlsContext&) = delete;
  TlsContext& operator=(const TlsContext&) = delete;
  ~TlsContext();
};

/// Builds the context in place. `require_alpn` false accepts a server that selects no ALPN
/// protocol. False with `err` set when OpenSSL cannot make it.
bool InitTlsContext(TlsContext* t, ClientTlsConfig config, bool require_alpn, std::string* err);

/// The client chain after the leaf, parsed on the first call: the connection race calls it
/// while the service works out its first answer (an empty push spent 1.4M instructions on it
/// before the first byte went out), the client certificate's callback otherwise. Certificates
/// of the chain that do not parse cannot be sent by OpenSSL; they are left out.
STACK_OF_X509* ClientIntermediates(const TlsContext& t);

/// One TLS session over a connected non-blocking socket, which it owns.
struct TlsLink {
  int fd = -1;
  SSL* ssl = nullptr;
  std::string peer;          // "ADDRESS:PORT" of the service, for messages
  std::string verify_error;  // what our verifier found wrong with the server's chain
  bool certificate_requested = false;  // the service asked for a client certificate
  bool certificate_sent = false;       // and was given ours
  bool peer_closed = false;  // the connection ended by the service's close or reset
  bool got_alert = false;    // the service sent a fatal alert
  TlsLink() = default;
  TlsLink(const TlsLink&) = delete;
  TlsLink& operator=(const TlsLink&) = delete;
  ~TlsLink();
};

/// What an operation on the non-blocking socket waits for: poll events, 0 for nothing.
using TlsWant = short;

/// Starts a client session on `link->fd`. False with the detail in `err`.
bool TlsStart(const TlsContext& t, TlsLink* link, std::string* err);

/// Takes the handshake as far as the socket allows: 1 done (and ALPN checked), 0 waiting for
/// `*want`, -1 failed with the detail in `err` (worded for LinkStage::kTls, or for ALPN
/// "credentials: cannot check peer: missing selected ALPN property" in `err` with
/// `*alpn` set).
int TlsHandshakeStep(const TlsContext& t, TlsLink* link, TlsWant* want, bool* alpn,
                     std::string* err);

/// What the finished handshake on `link` agreed on, for the trace: version, suite, ALPN, the
/// server certificate's public fields, and our certificate's.
TraceTlsEvent TlsTraceInfo(const TlsContext& t, const TlsLink& link);

/// Reads what has arrived without waiting: the number of bytes read; 0 when nothing is there
/// yet (`*want` says what to wait for); -1 when the connection ended or failed, with the
/// reason in `err` (an alert the service sent, "the service closed the connection").
ssize_t TlsReadSome(TlsLink* link, uint8_t* buf, size_t size, TlsWant* want, std::string* err);

/// Writes as much of `bytes` as the socket takes now: the number of bytes written (0 with
/// `*want` set when it takes none yet), or -1 with the reason in `err`. A write that waited
/// must be retried with the same bytes.
ssize_t TlsWriteSome(TlsLink* link, std::string_view bytes, TlsWant* want, std::string* err);

}  // namespace tesmor

#endif  // TESMOR_CMD_CLIENT_TRANSPORT_TLS_SESSION_H_
