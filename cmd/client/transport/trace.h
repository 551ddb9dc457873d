// A trace of how the client reaches the service and carries a call, for troubleshooting: on
// when TESMOR_TRACE is set to anything but "", "0", "false", "no" or "off" (any letter case;
// env.h's SwitchOn). Each event is one line on standard error,
// "tesmor trace +12.3ms STAGE: text", written at once with one write (a hang shows where it
// hangs), from whichever thread meets the event; lines met under the channel's lock wait for
// its release (TraceHold).
//
// The transport reports typed events and this unit alone words them. No secret reaches a line:
// the events carry metadata names but never their values, the proxy's display form (which holds
// no user info), message sizes but never message bytes, and certificates' public fields only.
//
// Off, every Trace function returns at its first test of one flag: callers with work to do
// just to fill an event test TraceOn() first.
#ifndef TESMOR_CMD_CLIENT_TRANSPORT_TRACE_H_
#define TESMOR_CMD_CLIENT_TRANSPORT_TRACE_H_

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tesmor {

namespace trace_internal {
extern bool on;
}  // namespace trace_internal

/// While one lives, the trace lines met on its thread are kept, and written in one write when
/// it ends: for code holding a lock another thread needs, so that the lines are worded under
/// the lock and written after it, and a slow standard error (a pager) holds up nobody else.
/// Nested holds keep their lines for the outermost one.
class TraceHold {
 public:
  TraceHold();
  ~TraceHold();
  TraceHold(const TraceHold&) = delete;
  TraceHold& operator=(const TraceHold&) = delete;

 private:
  std::string lines_;
  bool owner_ = false;
};

/// While one lives, the trace lines met on its thread go into `*into` instead of standard
/// error (or an outer hold): for work done ahead of its turn, whose lines are written where
/// they belong (TraceReplay), or never when the work goes unused.
class TraceCapture {
 public:
  explicit TraceCapture(std::string* into);
  ~TraceCapture();
  TraceCapture(const TraceCapture&) = delete;
  TraceCapture& operator=(const TraceCapture&) = delete;

 private:
  std::string* saved_ = nullptr;
  bool owner_ = false;
};

/// Writes lines a TraceCapture kept, as lines met now are written.
void TraceReplay(const std::string& lines);

/// Reads TESMOR_TRACE and notes the time the trace counts from. Call once, early in main.
void InitTrace();

/// Whether tracing is on.
inline bool TraceOn() { return trace_internal::on; }

/// The settings a call is made with.
struct TraceSettingsEvent {
  std::string service;  // host name
  int port = 0;
  std::string cert, key, ca;  // the files read
  std::string proxy;          // "host:port" (no user info), empty when none is set
  std::string proxy_variable;
  bool proxy_credentials = false;  // the proxy URL holds user info (never shown)
  std::string proxy_error;         // why the variable's value is not a proxy
  std::string no_proxy;
};
void TraceSettings(const TraceSettingsEvent& e);

/// Name resolution: the addresses found, or why none, and how long it took.
void TraceResolved(std::string_view host, const std::vector<std::string>& addresses,
                   std::string_view error, std::chrono::steady_clock::duration took);

/// The service config lookup: `outcome` e.g. "no record", "NXDOMAIN", "timed out", "answered";
/// `record` the grpc_config text when there is one (cut and escaped here).
void TraceConfigLookup(std::string_view name, std::string_view outcome, const std::string* record,
                       std::chrono::steady_clock::duration took);

/// What the channel does with a lookup's config ("in use: ...", "invalid: ... (kept ...)").
void TraceConfigDecision(std::string_view text);

/// A connection attempt to `address` starts (through `proxy` when not empty).
void TraceDial(std::string_view address, std::string_view proxy);

/// An attempt's step ended: `what` e.g. "connected", "failed: connection refused".
void TraceAttempt(std::string_view address, std::string_view what,
                  std::chrono::steady_clock::duration since_start);

/// Whether an address goes through the proxy, and why (proxy.h's ProxyRoute).
void TraceProxyRoute(std::string_view text);

/// The proxy's answer to our CONNECT: its status line, and for 407 the schemes and realms it
/// asks for (`challenge`, empty when none).
void TraceProxyAnswer(std::string_view proxy, std::string_view target, std::string_view status,
                      std::string_view challenge);

/// What a TLS handshake agreed on and who the peer is.
struct TraceTlsEvent {
  std::string peer;
  std::string version, cipher, alpn;
  std::string server_subject, server_sans, server_issuer, server_expiry;
  bool certificate_requested = false;
  bool certificate_sent = false;
  std::string client_subject, client_expiry;
};
void TraceTls(const TraceTlsEvent& e);

/// A certificate's public fields; the key ids (subject's and authority's, hex) are empty when
/// the certificate has none.
struct TraceCertificate {
  std::string subject, names, issuer, valid_from, valid_until, key_id, issuer_key_id;
};

/// Our verifier refused the server's chain: each certificate the server presented, the check
/// that failed, and, when no trusted path was found, the certificates of the CA file.
struct TraceChainRefusedEvent {
  enum class Check { kNoCertificate, kPath, kName };
  std::string peer;
  std::vector<TraceCertificate> presented;  // leaf first, as sent
  Check check = Check::kPath;
  std::string reason;        // kPath: why no path, e.g. "unable to get local issuer certificate"
  int at = -1;               // kPath: the presented certificate it stopped at; -1 another one
  std::string at_subject;    // kPath, `at` -1: the subject of the one it stopped at, if any
  bool system_roots = false;  // kPath: the system roots were tried too
  std::string server_name;    // kName: the name the leaf does not hold
  std::string ca_file;
  std::vector<TraceCertificate> ca_certs;
};
void TraceChainRefused(const TraceChainRefusedEvent& e);

/// HTTP/2 frames from the service that shape the connection or end a stream.
void TraceH2Settings(std::string_view peer, std::string_view settings);
void TraceH2Goaway(std::string_view peer, std::string_view code, int32_t last_stream_id);
void TraceH2Reset(int32_t stream_id, std::string_view code);
/// Our own GOAWAY on a connection error we found.
void TraceH2OurGoaway(std::string_view peer, std::string_view why);
/// An established connection is gone, and why.
void TraceLinkLost(std::string_view peer, std::string_view why);

/// A call's attempt goes out: its path, stream, metadata names and request size.
void TraceCallStart(std::string_view path, std::string_view peer, int32_t stream_id,
                    const std::vector<std::string>& metadata_names, size_t request_bytes);
/// A response message of `bytes` bytes was read.
void TraceMessage(int32_t stream_id, size_t bytes);
/// A call's attempt ended: its status (code name and description) and what set it.
void TraceCallEnd(int32_t stream_id, std::string_view status, std::string_view source);

/// A decision to try again, or not, and why: transparent resends, the retry policy, waitForReady
/// back-off, deadlines.
void TraceRetry(std::string_view text);

/// `text` cut to `max` bytes (with "..." when cut), bytes outside printable ASCII as \xHH.
std::string TraceEscape(std::string_view text, size_t max = 200);

/// Milliseconds of `d`, with one decimal.
std::string TraceMs(std::chrono::steady_clock::duration d);

}  // namespace tesmor

#endif  // TESMOR_CMD_CLIENT_TRANSPORT_TRACE_H_
