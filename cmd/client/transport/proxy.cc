/*
 * Decides whether a resolved address is dialled directly or through an HTTP proxy named in the
 * environment, and handles the text of the CONNECT exchange. ProxyFromEnv gathers the variables
 * into a ProxySetting, which UsesProxy turns into a decision and ProxyRoute into a sentence; both
 * must apply the same tests in step: a variable is set, the address is not loopback, no NO_PROXY
 * entry holds it. ConnectRequest words the request, ConnectAnswerEnd finds the end of the reply's
 * header in the bytes gathered so far, and ReadConnectAnswer then judges that header. The code
 * works on strings alone and touches no socket.
 */
#include "cmd/client/transport/proxy.h"

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "env.h"
#include "pkg/util/base64.h"
#include "pkg/util/ip_address.h"
#include "pkg/util/text.h"

namespace tesmor {
namespace {

bool Fail(std::string why, std::string* err) {
  *err = std::move(why);
  return false;
}

// Whether `s` is a URL scheme: a letter, then letters, digits, '+', '-' or '.'.
bool IsScheme(std::string_view s) {
  if (s.empty() || !((s[0] >= 'a' && s[0] <= 'z') || (s[0] >= 'A' && s[0] <= 'Z'))) return false;
  for (char c : s) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '+' || c == '-' || c == '.';
    if (!ok) return false;
  }
  return true;
}

// Reads "host[:port]" or "[v6][:port]" (the authority without user info) into `out`.
bool ParseHostPort(std::string_view text, Proxy* out, std::string* err) {
  std::string_view host = text, port;
  bool has_port = false;
  if (!text.empty() && text.front() == '[') {
    const size_t close = text.find(']');
    if (close == std::string_view::npos) return Fail("the IPv6 address lacks its ']'", err);
    host = text.substr(1, close - 1);
    std::string_view rest = text.substr(close + 1);
    if (!rest.empty() && rest.front() != ':') {
      return Fail("only a port may follow the IPv6 address", err);
    }
    IpAddress ip;
    if (!ParseIpAddress(host, &ip) || ip.v4) {
      return Fail("the host in brackets is not an IPv6 address", err);
    }
    has_port = !rest.empty();
    if (has_port) port = rest.substr(1);
  } else if (const size_t colon = text.find(':'); colon != std::string_view::npos) {
    // With "fd00::1:3128" the last group cannot be told from a port, so a bare IPv6 address is
    // taken whole as the host and gets the default port.
    if (text.find(':', colon + 1) != std::string_view::npos) {
      // Only an IPv6 address holds several colons; without brackets it can have no port.
      if (!IsIpAddress(text)) {
        return Fail("an IPv6 address needs brackets, as in http://[fd00::1]:3128", err);
      }
    } else {
      host = text.substr(0, colon);
      port = text.substr(colon + 1);
      has_port = true;
    }
  }
  if (host.empty()) return Fail("it names no host", err);
  for (char c : host) {
    // The cast keeps bytes above 0x7f, negative where char is signed, from passing for control
    // characters.
    if (static_cast<unsigned char>(c) <= ' ' || c == 0x7f) {
      return Fail("the host holds white space or a control character", err);
    }
  }
  out->port = 80;
  // An empty port after the colon means the default (RFC 3986, 3.2.3).
  if (has_port && !port.empty()) {
    constexpr char kBadPort[] = "the port is not a number from 1 to 65535";
    int n = 0;
    for (char c : port) {
      // Testing `n` before it grows keeps it at 655359 or less, so a long run of digits cannot
      // overflow: "999999" fails at its sixth digit.
      if (c < '0' || c > '9' || n > 65535) return Fail(kBadPort, err);
      n = n * 10 + (c - '0');
    }
    // Catches 0, and a number that its last digit took over the limit, such as 70000, which the
    // loop lets through.
    if (n < 1 || n > 65535) return Fail(kBadPort, err);
    out->port = n;
  }
  out->host = std::string(host);
  // `host` is kept without brackets, so a colon in it marks IPv6; `display` puts them back, as in
  // "[fd00::1]:3128".
  const bool v6 = out->host.find(':') != std::string::npos;
  out->display = (v6 ? "[" + out->host + "]" : out->host) + ":" + std::to_string(out->port);
  return true;
}

// `text` without the brackets around the whole of it, if any.
std::string_view Unbracketed(std::string_view text) {
  if (text.size() > 2 && text.front() == '[' && text.back() == ']') {
    return text.substr(1, text.size() - 2);
  }
  return text;
}

// The NO_PROXY entry that exempts `address`, if any; the entries that are host names (which
// never match: entries are matched against the resolved address) go to `host_names`.
std::optional<std::string_view> MatchNoProxy(std::string_view no_proxy, std::string_view address,
                                             std::vector<std::string_view>* host_names) {
  IpAddress addr;
  // Nothing exempts an address that does not parse, not even "*".
  if (!ParseIpAddress(Unbracketed(address), &addr)) return std::nullopt;
  while (!no_proxy.empty()) {
    const size_t comma = no_proxy.find(',');
    // Entries are views into the caller's NO_PROXY string, so the result and `host_names` must not
    // outlive it.
    const std::string_view entry = Trim(no_proxy.substr(0, comma));
    no_proxy = comma == std::string_view::npos ? "" : no_proxy.substr(comma + 1);
    if (entry == "*") return entry;
    const size_t slash = entry.find('/');
    IpAddress net;
    if (!ParseIpAddress(Unbracketed(entry.substr(0, slash)), &net)) {
      if (host_names != nullptr && !entry.empty()) host_names->push_back(entry);
      continue;
    }
    if (net.v4 != addr.v4) continue;
    int bits = net.v4 ? 32 : 128;
    if (slash != std::string_view::npos) {
      const std::string len(entry.substr(slash + 1));
      char* end = nullptr;
      const long n = std::strtol(len.c_str(), &end, 10);
      if (len.empty() || *end != '\0' || n < 0 || n > bits) continue;
      bits = static_cast<int>(n);
    }
    if (SamePrefix(net, addr, net.v4 ? 96 + bits : bits)) return entry;
  }
  return std::nullopt;
}

}  // namespace

bool ParseProxy(std::string_view value, Proxy* out, std::string* err) {
  value = Trim(value);
  if (const size_t sep = value.find("://");
      sep != std::string_view::npos && IsScheme(value.substr(0, sep))) {
    // The scheme is not repeated in the error: what stands before an '@' is never shown.
    const std::string scheme = Lower(value.substr(0, sep));
    if (scheme == "https") {
      return Fail("an https:// proxy is not supported: name an http:// one", err);
    }
    if (scheme != "http") return Fail("the scheme is not http://, the only one supported", err);
    value.remove_prefix(sep + 3);
  }
  // Every '@' ends user info: RFC 3986 would end the authority at the first '/', but a
  // password written unencoded may hold one, and would then be shown as the host.
  std::string_view user_info;
  bool has_user_info = false;
  if (const size_t at = value.rfind('@'); at != std::string_view::npos) {
    user_info = value.substr(0, at);
    has_user_info = true;
    value.remove_prefix(at + 1);
  }
  // The path is cut only after the user info is gone, or a '/' in a password would end the value
  // too early.
  value = value.substr(0, value.find_first_of("/?#"));
  Proxy parsed;
  if (!ParseHostPort(value, &parsed, err)) return false;
  if (has_user_info) {
    // Splitting before decoding lets a user name hold an encoded colon: "a%3Ab:c" gives user "a:b"
    // and password "c". Without a colon the password is empty.
    const size_t colon = user_info.find(':');
    const std::string_view password =
        colon == std::string_view::npos ? std::string_view() : user_info.substr(colon + 1);
    parsed.authorization =
        BasicCredential(PercentDecode(user_info.substr(0, colon)), PercentDecode(password));
  }
  *out = std::move(parsed);
  return true;
}

bool IsLoopback(std::string_view address) {
  IpAddress a;
  if (!ParseIpAddress(Unbracketed(address), &a)) return false;
  if (a.v4) return a.bytes[12] == 127;
  static const IpAddress kLoop6{{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, false};
  return a.bytes == kLoop6.bytes;
}

bool NoProxyExempts(std::string_view no_proxy, std::string_view address) {
  return MatchNoProxy(no_proxy, address, nullptr).has_value();
}

ProxySetting ProxyFromEnv() {
  ProxySetting setting;
  std::string name;
  const std::string value = Env("HTTPS_PROXY", "https_proxy", &name);
  if (Trim(value).empty()) return setting;  // blanks alone name no proxy
  // Set before parsing, so UsesProxy can still say true for a value that does not parse. The
  // caller must look at `error` before using `proxy`, which then keeps its defaults.
  setting.variable = name;
  std::string why;
  if (!ParseProxy(value, &setting.proxy, &why)) {
    setting.error = why;
  }
  setting.no_proxy = Env("NO_PROXY", "no_proxy");
  return setting;
}

bool UsesProxy(const ProxySetting& setting, std::string_view address) {
  return !setting.variable.empty() && !IsLoopback(address) &&
         !NoProxyExempts(setting.no_proxy, address);
}

std::string ProxyRoute(const ProxySetting& setting, std::string_view address) {
  if (setting.variable.empty()) return "";
  const std::string proxy =
      (setting.error.empty() ? setting.proxy.display + " " : std::string()) + "(" + setting.variable + ")";
  if (IsLoopback(address)) {
    return std::string(address) + " is a loopback address: dialled directly, never through " + proxy;
  }
  std::vector<std::string_view> host_names;
  // `host_names` is complete only when no entry matched, since the search stops at the first
  // match; it is used below for that case alone.
  if (const auto entry = MatchNoProxy(setting.no_proxy, address, &host_names)) {
    return "NO_PROXY entry " + std::string(*entry) + " holds " + std::string(address) +
           ": dialled directly, not through " + proxy;
  }
  std::string text = std::string(address) + " goes through " + proxy + ": ";
  text += setting.no_proxy.empty() ? "no NO_PROXY is set"
                                   : "no NO_PROXY entry holds it (NO_PROXY " + setting.no_proxy + ")";
  for (std::string_view name : host_names) {
    text += "; the entry " + std::string(name) +
            " is a host name, and entries are matched against the resolved address only";
  }
  return text;
}

std::string ConnectRequest(const Proxy& proxy, std::string_view target) {
  std::string request = "CONNECT " + std::string(target) + " HTTP/1.1\r\nHost: " +
                        std::string(target) + "\r\n";
  if (!proxy.authorization.empty()) {
    request += "Proxy-Authorization: " + proxy.authorization + "\r\n";
  }
  return request + "\r\n";
}

size_t ConnectAnswerEnd(std::string_view seen, size_t searched) {
  // The blank line may straddle two reads, so the search steps back three bytes: with 100 bytes
  // searched it starts at 97, where an unfinished "\r\n\r" could begin.
  const size_t end = seen.find("\r\n\r\n", searched < 3 ? 0 : searched - 3);
  return end == std::string_view::npos ? end : end + 4;
}

ConnectAnswer ReadConnectAnswer(std::string_view header) {
  ConnectAnswer answer;
  const std::string_view line = header.substr(0, header.find("\r\n"));
  answer.status_line = std::string(line);
  const size_t space = line.find(' ');
  const std::string_view status = space == std::string_view::npos ? line : line.substr(space + 1);
  // The size test comes first so that `status[3]` exists; the space after the code keeps "2000"
  // from passing for 200.
  answer.open = line.starts_with("HTTP/1.") && status.starts_with("200") &&
                (status.size() == 3 || status[3] == ' ');
  if (answer.open) return answer;
  answer.error = "answered " + std::string(status);
  if (!status.starts_with("407")) return answer;
  // Each Proxy-Authenticate line: its scheme, and its realm when it names one. The rest of a
  // challenge (a nonce, say) is the proxy's business.
  for (size_t at = line.size() + 2; at < header.size();) {
    const size_t eol = header.find("\r\n", at);
    // On a last line without its "\r\n", `eol - at` is a huge count, which substr cuts to what is
    // left.
    const std::string_view field = header.substr(at, eol - at);
    at = eol == std::string_view::npos ? header.size() : eol + 2;
    const size_t colon = field.find(':');
    if (colon == std::string_view::npos || Lower(Trim(field.substr(0, colon))) != "proxy-authenticate") {
      continue;
    }
    const std::string_view value = Trim(field.substr(colon + 1));
    std::string one(value.substr(0, value.find(' ')));
    const std::string lower = Lower(value);
    const size_t realm = lower.find("realm=");
    if (realm != std::string::npos) {
      // The offset found in the lowered copy is applied to the original, so the realm keeps its
      // case; Lower must therefore keep the length.
      std::string_view rest = value.substr(realm + 6);
      if (rest.starts_with('"')) {
        // A quoted realm may hold spaces and commas, so it runs to its closing quote: `Basic
        // realm="Corp Net", charset="UTF-8"` gives `Basic realm="Corp Net"`.
        const size_t close = rest.find('"', 1);
        if (close != std::string_view::npos) rest = rest.substr(0, close + 1);
      } else {
        rest = rest.substr(0, rest.find_first_of(", "));
      }
      one += " realm=" + std::string(rest);
    }
    if (!answer.challenge.empty()) answer.challenge += ", ";
    answer.challenge += one;
  }
  return answer;
}

}  // namespace tesmor
