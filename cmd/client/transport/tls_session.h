// The client's TLS over a connected socket, with OpenSSL used directly: one context per
// connection object, built from the client TLS configuration, and one session per socket.
//
// The context offers ALPN "h2", TLS 1.2 at least (for TLS 1.2 only the ephemeral AEAD suites
// that HTTP/2 permits), sends the service name in SNI, checks the server's chain and name
// with our own verifier against the configuration's trust anchors, and sends the client
// chain only when it suits the server's request (OpenSSL picks a signature scheme the server
// accepts for the key, we check the named authorities); otherwise an empty certificate list.
//
// Everything here runs on the program's one thread. A TlsContext must outlive every TlsLink
// made from it and must not move once made (OpenSSL's callbacks hold its address).
#ifndef TESMOR_CMD_CLIENT_TRANSPORT_TLS_SESSION_H_
#define TESMOR_CMD_CLIENT_TRANSPORT_TLS_SESSION_H_

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "cmd/client/transport/dial.h"
#include "pkg/util/tls_config.h"

typedef struct ssl_ctx_st SSL_CTX;
typedef struct ssl_st SSL;
typedef struct stack_st_X509 STACK_OF_X509;

namespace tesmor {

struct TlsContext {
  SSL_CTX* ctx = nullptr;
  ClientTlsConfig config;
  bool require_alpn = true;  // the server must select "h2"
  STACK_OF_X509* intermediates = nullptr;  // the client chain after the leaf, parsed on first use
  bool intermediates_parsed = false;
  TlsContext() = default;
  TlsContext(const TlsContext&) = delete;
  TlsContext& operator=(const TlsContext&) = delete;
  ~TlsContext();
};

/// Builds the context in place. `require_alpn` false accepts a server that selects no ALPN
/// protocol. False with `err` set when OpenSSL cannot make it.
bool InitTlsContext(TlsContext* t, ClientTlsConfig config, bool require_alpn, std::string* err);

/// One TLS session over a connected non-blocking socket, which it owns.
struct TlsLink {
  int fd = -1;
  SSL* ssl = nullptr;
  std::string peer;          // "ADDRESS:PORT" of the service, for messages
  std::string verify_error;  // what our verifier found wrong with the server's chain
  TlsLink() = default;
  TlsLink(const TlsLink&) = delete;
  TlsLink& operator=(const TlsLink&) = delete;
  ~TlsLink();
};

/// Runs the handshake on `link->fd` by `deadline`, then checks ALPN. False with a "tls: ..."
/// (or "credentials: ...") description in `err`.
bool TlsHandshake(const TlsContext& t, TlsLink* link, Deadline deadline, std::string* err);

/// Reads what has arrived, waiting by `deadline` (Deadline::max() waits for ever). Returns the
/// number of bytes read; 0 when the deadline passed; -1 when the connection ended or failed,
/// with the reason in `err` (an alert the service sent, "the service closed the connection").
ssize_t TlsRead(TlsLink* link, uint8_t* buf, size_t size, Deadline deadline, std::string* err);

/// Writes all of `bytes`. False with the reason in `err` when the connection failed.
bool TlsWrite(TlsLink* link, std::string_view bytes, std::string* err);

/// Whether a read would return at once (something arrived or the connection ended).
bool TlsReadable(TlsLink* link);

}  // namespace tesmor

#endif  // TESMOR_CMD_CLIENT_TRANSPORT_TLS_SESSION_H_
