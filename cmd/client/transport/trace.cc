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

Clock::time_point g_start;

// One line, one write: lines from the program's thread and the link's do not interleave.
void Line(std::string_view stage, std::string_view text) {
  const double ms = std::chrono::duration<double, std::milli>(Clock::now() - g_start).count();
  char head[64];
  std::snprintf(head, sizeof head, "tesmor trace +%.1fms ", ms);
  std::string line = head;
  line.append(stage);
  line += ": ";
  line.append(text);
  line += '\n';
  [[maybe_unused]] ssize_t n = write(STDERR_FILENO, line.data(), line.size());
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

void InitTrace() {
  g_start = Clock::now();
  const std::string value = Env("TESMOR_TRACE");
  trace_internal::on = SwitchOn(value);
}

std::string TraceEscape(std::string_view text, size_t max) {
  std::string out;
  const bool cut = text.size() > max;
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

void TraceProxyAnswer(std::string_view proxy, std::string_view target, std::string_view status) {
  if (TraceOn()) {
    Line("proxy", std::string(proxy) + ": CONNECT " + std::string(target) + ": " +
                      TraceEscape(status));
  }
}

void TraceTls(const TraceTlsEvent& e) {
  if (!TraceOn()) return;
  Line("tls", e.peer + ": " + e.version + ", " + e.cipher + ", ALPN " +
                  (e.alpn.empty() ? std::string("none") : e.alpn));
  Line("tls", e.peer + ": server certificate subject " + TraceEscape(e.server_subject) +
                  ", names " + TraceEscape(e.server_sans) + ", issuer " +
                  TraceEscape(e.server_issuer) + ", valid until " + e.server_expiry);
  std::string ours = e.certificate_requested ? "client certificate requested" : "no client certificate requested";
  if (e.certificate_requested) {
    ours += e.certificate_sent ? ", ours sent" : ", none sent (ours does not suit the request)";
  }
  ours += "; ours: subject " + TraceEscape(e.client_subject) + ", valid until " + e.client_expiry;
  Line("tls", e.peer + ": " + ours);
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
    Line("call", "stream " + std::to_string(stream_id) + " ended: " + TraceEscape(status) +
                     " (" + std::string(source) + ")");
  }
}

void TraceRetry(std::string_view text) {
  if (TraceOn()) Line("retry", text);
}

}  // namespace tesmor
