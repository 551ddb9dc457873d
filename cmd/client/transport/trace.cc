/*
 * Turns connection and call events into single text lines and sends them to standard error, or to
 * a string while a TraceHold or TraceCapture is active on the thread. The event functions word
 * their text and pass it to Line, which adds the time and stage and picks the destination from the
 * thread-local t_held. The flag and the start time are plain globals without a lock, so InitTrace
 * must run before other threads can trace; until then every event is dropped.
 */
#include "cmd/client/transport/trace.h"

#include <unistd.h>

#include <cstdio>

#include "env.h"

namespace tesmor {
namespace trace_internal {
bool on = false;
}  // namespace trace_internal

namespace {

using Clock = std::chrono::steady_clock;

// Taken from the steady clock, so a change of the system time cannot bend the offsets.
Clock::time_point g_start;

// Where this thread's lines go while a TraceHold lives; null: straight to standard error.
thread_local std::string* t_held = nullptr;

void Write(std::string_view text) {
  // The result is dropped: a failed or short write is neither retried nor reported to the code
  // being traced.
  [[maybe_unused]] ssize_t n = write(STDERR_FILENO, text.data(), text.size());
}

// One line, one write: lines from the program's thread and the link's do not interleave.
void Line(std::string_view stage, std::string_view text) {
  const double ms = std::chrono::duration<double, std::milli>(Clock::now() - g_start).count();
  // The fixed text takes 17 characters and the terminator one, which leaves 46 for the number.
  char head[64];
  std::snprintf(head, sizeof head, "tesmor trace +%.1fms ", ms);
  std::string line = head;
  line.append(stage);
  line += ": ";
  line.append(text);
  line += '\n';
  // The time was taken above, so a held line shows when its event happened, not when it was
  // written out.
  if (t_held != nullptr) {
    t_held->append(line);
  } else {
    Write(line);
  }
}

std::string Join(const std::vector<std::string>& items) {
  std::string out;
  for (const std::string& item : items) {
    if (!out.empty()) out += ", ";
    out += item;
  }
  return out;
}

}  // namespace

TraceHold::TraceHold() {
  // With an outer hold or a capture already in place this object stays a non-owner: its destructor
  // does nothing and the lines go where they already went.
  if (!TraceOn() || t_held != nullptr) return;
  owner_ = true;
  // The thread now points into this object, so the hold must end on the thread that began it.
  t_held = &lines_;
}

TraceHold::~TraceHold() {
  if (!owner_) return;
  // Null is the right value to restore, since an owner only starts when t_held is null. It must be
  // cleared before lines_ is destroyed, or later lines would be appended to a dead string.
  t_held = nullptr;
  if (!lines_.empty()) Write(lines_);
}

TraceCapture::TraceCapture(std::string* into) {
  if (!TraceOn()) return;
  owner_ = true;
  // Unlike a hold, a capture takes over even when another destination is set, and puts that one
  // back at its end. Captures and holds on a thread must therefore end in reverse order, and
  // `into` must outlive the capture.
  saved_ = t_held;
  t_held = into;
}

TraceCapture::~TraceCapture() {
  if (owner_) t_held = saved_;
}

// The lines already carry their stamps and line feeds, so they bypass Line and keep the times of
// capture, which may be earlier than those of lines written before them. No flag test is needed:
// with tracing off a capture adds nothing, and empty text returns at once.
void TraceReplay(const std::string& lines) {
  if (lines.empty()) return;
  if (t_held != nullptr) {
    t_held->append(lines);
  } else {
    Write(lines);
  }
}

void InitTrace() {
  g_start = Clock::now();
  const std::string value = Env("TESMOR_TRACE");
  // Set after g_start, so no line is measured from an unset start.
  trace_internal::on = SwitchOn(value);
}

// `max` counts input bytes, not output: at 200, the result can reach 803 characters, four for each
// escaped byte plus the dots. The backslash is escaped too, so a literal "\x0a" in the input
// cannot be mistaken for an escaped line feed.
std::string TraceEscape(std::string_view text, size_t max) {
  std::string out;
  const bool cut = text.size() > max;
  // Unsigned matters: as a negative char, byte 0xe9 would be widened and print as ffffffe9 instead
  // of e9.
  for (unsigned char c : text.substr(0, max)) {
    if (c >= 0x20 && c < 0x7f && c != '\\') {
      out += static_cast<char>(c);
    } else {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02x", c);
      out += hex;
    }
  }
  if (cut) out += "...";
  return out;
}

std::string TraceMs(Clock::duration d) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f ms",
                std::chrono::duration<double, std::milli>(d).count());
  return text;
}

void TraceSettings(const TraceSettingsEvent& e) {
  if (!TraceOn()) return;
  Line("settings", "service " + e.service + ":" + std::to_string(e.port) + ", certificate " +
                       e.cert + ", key " + e.key + ", CA " + e.ca);
  // An error wins over a proxy value, and names only the variable and the reason, not the value
  // itself.
  if (!e.proxy_error.empty()) {
    Line("settings", e.proxy_variable + " is not a proxy: " + e.proxy_error);
  } else if (!e.proxy.empty()) {
    Line("settings", "proxy " + e.proxy + " from " + e.proxy_variable +
                         (e.proxy_credentials ? " (with credentials, not shown)" : "") +
                         (e.no_proxy.empty() ? std::string(", no NO_PROXY")
                                             : ", NO_PROXY " + TraceEscape(e.no_proxy)));
  } else {
    Line("settings", "no proxy");
  }
}

void TraceResolved(std::string_view host, const std::vector<std::string>& addresses,
                   std::string_view error, Clock::duration took) {
  if (!TraceOn()) return;
  // The empty list alone marks failure; `error` is ignored once there is an address.
  if (addresses.empty()) {
    Line("dns", std::string(host) + ": " + std::string(error) + " (" + TraceMs(took) + ")");
  } else {
    Line("dns", std::string(host) + " is " + Join(addresses) + " (" + TraceMs(took) + ")");
  }
}

void TraceConfigLookup(std::string_view name, std::string_view outcome, const std::string* record,
                       Clock::duration took) {
  if (!TraceOn()) return;
  std::string text = "TXT " + std::string(name) + ": " + std::string(outcome);
  // Null means there was no record; an empty record still prints "grpc_config=" with nothing after
  // it.
  if (record != nullptr) text += ": grpc_config=" + TraceEscape(*record);
  Line("config", text + " (" + TraceMs(took) + ")");
}

void TraceConfigDecision(std::string_view text) {
  if (TraceOn()) Line("config", text);
}

void TraceDial(std::string_view address, std::string_view proxy) {
  if (!TraceOn()) return;
  Line("connect", proxy.empty() ? "dial " + std::string(address)
                                : "dial " + std::string(address) + " through proxy " +
                                      std::string(proxy));
}

void TraceAttempt(std::string_view address, std::string_view what, Clock::duration since_start) {
  if (TraceOn()) {
    Line("connect", std::string(address) + ": " + std::string(what) + " after " +
                        TraceMs(since_start));
  }
}

void TraceProxyRoute(std::string_view text) {
  // A wider cut than the default 200, so longer route explanations stay whole.
  if (TraceOn()) Line("proxy", TraceEscape(text, 1000));
}

void TraceProxyAnswer(std::string_view proxy, std::string_view target, std::string_view status,
                      std::string_view challenge) {
  if (!TraceOn()) return;
  // The proxy chooses the status and challenge text, so both are escaped and cut; a control byte
  // in them cannot break the line.
  std::string text = std::string(proxy) + ": CONNECT " + std::string(target) + ": " +
                     TraceEscape(status);
  if (!challenge.empty()) text += "; it asks for " + TraceEscape(challenge);
  Line("proxy", text);
}

void TraceTls(const TraceTlsEvent& e) {
  if (!TraceOn()) return;
  Line("tls", e.peer + ": " + e.version + ", " + e.cipher + ", ALPN " +
                  (e.alpn.empty() ? std::string("none") : e.alpn));
  Line("tls", e.peer + ": server certificate subject " + TraceEscape(e.server_subject) +
                  ", names " + TraceEscape(e.server_sans) + ", issuer " +
                  TraceEscape(e.server_issuer) + ", valid until " + e.server_expiry);
  std::string ours = e.certificate_requested ? "client certificate requested" : "no client certificate requested";
  // Whether ours was sent is worded only when the server asked; our subject and expiry follow in
  // either case.
  if (e.certificate_requested) {
    ours += e.certificate_sent ? ", ours sent" : ", none sent (ours does not suit the request)";
  }
  ours += "; ours: subject " + TraceEscape(e.client_subject) + ", valid until " + e.client_expiry;
  Line("tls", e.peer + ": " + ours);
}

namespace {

std::string CertificateText(const TraceCertificate& c) {
  std::string text = "subject " + TraceEscape(c.subject) + ", names " + TraceEscape(c.names) +
                     ", issuer " + TraceEscape(c.issuer) + ", valid from " + c.valid_from +
                     " until " + c.valid_until;
  if (!c.key_id.empty()) text += ", key id " + c.key_id;
  if (!c.issuer_key_id.empty()) text += ", issuer key id " + c.issuer_key_id;
  return text;
}

// A CA file that is a whole bundle is shown in part: its first certificates are enough to see
// that it is not the service's CA.
constexpr size_t kMaxCaLines = 20;

}  // namespace

void TraceChainRefused(const TraceChainRefusedEvent& e) {
  if (!TraceOn()) return;
  const std::string n = std::to_string(e.presented.size());
  for (size_t i = 0; i < e.presented.size(); ++i) {
    Line("tls", e.peer + ": server certificate " + std::to_string(i + 1) + " of " + n + ": " +
                    CertificateText(e.presented[i]));
  }
  const std::string ca_file = TraceEscape(e.ca_file);
  // Only a path failure goes on to list the CA file, as the other two checks do not turn on which
  // roots are trusted.
  switch (e.check) {
    case TraceChainRefusedEvent::Check::kNoCertificate:
      Line("tls", e.peer + ": check failed: the server sent no certificate");
      return;
    case TraceChainRefusedEvent::Check::kName:
      Line("tls", e.peer + ": check failed: name: server certificate 1 is not valid for " +
                      e.server_name + " (the chain to a trusted root verified)");
      return;
    case TraceChainRefusedEvent::Check::kPath:
      break;
  }
  // `at` counts from 0 and the text from 1, so 0 reads "server certificate 1", matching the
  // numbered lines above. A negative value falls back to the subject, or to a general phrase when
  // that is empty.
  const std::string at = e.at >= 0 ? "server certificate " + std::to_string(e.at + 1)
                         : e.at_subject.empty()
                             ? std::string("a trusted certificate")
                             : "the trusted certificate " + TraceEscape(e.at_subject);
  const size_t cas = e.ca_certs.size();
  Line("tls", e.peer + ": check failed: chain to a trusted root, at " + at + ": " + e.reason +
                  " (trusted: the " + std::to_string(cas) +
                  (cas == 1 ? " certificate" : " certificates") + " of CA file " + ca_file +
                  (e.system_roots ? ", and the system roots" : "") + ")");
  for (size_t i = 0; i < cas && i < kMaxCaLines; ++i) {
    Line("tls", e.peer + ": CA file " + ca_file + ", certificate " + std::to_string(i + 1) +
                    " of " + std::to_string(cas) + ": " + CertificateText(e.ca_certs[i]));
  }
  // With 25 certificates, the loop lists 20 and this line reports 5 more.
  if (cas > kMaxCaLines) {
    Line("tls", e.peer + ": CA file " + ca_file + ": " + std::to_string(cas - kMaxCaLines) +
                    " more certificates not shown");
  }
}

void TraceH2Settings(std::string_view peer, std::string_view settings) {
  if (TraceOn()) Line("http2", std::string(peer) + ": SETTINGS " + std::string(settings));
}

void TraceH2Goaway(std::string_view peer, std::string_view code, int32_t last_stream_id) {
  if (TraceOn()) {
    Line("http2", std::string(peer) + ": GOAWAY " + std::string(code) + ", last stream " +
                      std::to_string(last_stream_id));
  }
}

void TraceH2Reset(int32_t stream_id, std::string_view code) {
  if (TraceOn()) Line("http2", "RST_STREAM " + std::string(code) + " on stream " + std::to_string(stream_id));
}

void TraceH2OurGoaway(std::string_view peer, std::string_view why) {
  if (TraceOn()) Line("http2", std::string(peer) + ": our GOAWAY: " + std::string(why));
}

void TraceLinkLost(std::string_view peer, std::string_view why) {
  if (TraceOn()) Line("http2", std::string(peer) + ": connection ended: " + TraceEscape(why));
}

void TraceCallStart(std::string_view path, std::string_view peer, int32_t stream_id,
                    const std::vector<std::string>& metadata_names, size_t request_bytes) {
  if (!TraceOn()) return;
  Line("call", std::string(path) + " on " + std::string(peer) + " stream " +
                   std::to_string(stream_id) + ", metadata " + Join(metadata_names) +
                   ", request " + std::to_string(request_bytes) + " bytes");
}

void TraceMessage(int32_t stream_id, size_t bytes) {
  if (TraceOn()) {
    Line("call", "stream " + std::to_string(stream_id) + ": message " + std::to_string(bytes) +
                     " bytes");
  }
}

void TraceCallEnd(int32_t stream_id, std::string_view status, std::string_view source) {
  if (TraceOn()) {
    // The status is escaped because a line feed in its description would split the event over two
    // lines.
    Line("call", "stream " + std::to_string(stream_id) + " ended: " + TraceEscape(status) +
                     " (" + std::string(source) + ")");
  }
}

void TraceRetry(std::string_view text) {
  // The text goes out unescaped and uncut, so the caller must keep it to one line.
  if (TraceOn()) Line("retry", text);
}

}  // namespace tesmor
