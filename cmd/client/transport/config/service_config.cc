#include "cmd/client/transport/config/service_config.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <set>
#include <utility>

#include <nlohmann/json.hpp>

#include "pkg/util/text.h"

namespace tesmor {
namespace {

using Json = nlohmann::json;

// Where a value sits in the document, for error texts: "methodConfig[0].retryPolicy".
std::string At(const std::string& where, std::string_view key) {
  return where.empty() ? std::string(key) : where + "." + std::string(key);
}
std::string At(const std::string& where, size_t index) {
  return where + "[" + std::to_string(index) + "]";
}

// Published text goes into an error line: quoted, shortened, with anything but printable
// ASCII escaped, so that a record cannot write control sequences to the user's terminal.
std::string Quote(std::string_view text) {
  constexpr size_t kMax = 40;
  std::string out = "\"";
  for (size_t i = 0; i < text.size() && i < kMax; ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c >= 0x20 && c < 0x7f) {
      out += static_cast<char>(c);
    } else {
      static const char kHex[] = "0123456789abcdef";
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  if (text.size() > kMax) out += "...";
  return out + "\"";
}

bool Invalid(std::string* err, const std::string& where, std::string_view why) {
  *err = "invalid service config: ";
  if (!where.empty()) *err += where + ": ";
  *err += why;
  return false;
}

// A member of `obj`, or nullptr when it is absent or null (proto3's JSON form reads null as
// "not set").
const Json* Member(const Json& obj, std::string_view key) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return nullptr;
  return &*it;
}

bool ReadBool(const Json& v, const std::string& where, bool* out, std::string* err) {
  if (!v.is_boolean()) return Invalid(err, where, "must be true or false");
  *out = v.get<bool>();
  return true;
}

// Whether `s` is the text of a JSON number (RFC 8259): -?(0|[1-9][0-9]*)(.[0-9]+)?
// ([eE][+-]?[0-9]+)?, nothing before or after it.
bool IsJsonNumberText(std::string_view s) {
  size_t i = 0;
  auto digits = [&] {
    size_t start = i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
    return i - start;
  };
  if (i < s.size() && s[i] == '-') ++i;
  size_t whole_start = i;
  size_t whole = digits();
  if (whole == 0 || (whole > 1 && s[whole_start] == '0')) return false;
  if (i < s.size() && s[i] == '.') {
    ++i;
    if (digits() == 0) return false;
  }
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    if (digits() == 0) return false;
  }
  return i == s.size();
}

// A number as proto3's JSON form writes one for a numeric field: a JSON number, or a string
// holding the text of one ("2", "0.1", "1e2"; not " 2", "+2", "02", "0x2" nor "Infinity").
// `kind` names what is expected in the error ("a number", "a whole number").
bool ReadNumber(const Json& v, const std::string& where, std::string_view kind, double* out,
                std::string* err) {
  if (v.is_number()) {
    *out = v.get<double>();
    return true;
  }
  if (!v.is_string()) return Invalid(err, where, "must be " + std::string(kind));
  const std::string& s = v.get_ref<const std::string&>();
  if (!IsJsonNumberText(s)) {
    return Invalid(err, where, "must be " + std::string(kind) + ", not " + Quote(s));
  }
  // from_chars, unlike strtod, does not read the decimal point from the locale.
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), *out);
  if (ec != std::errc() || end != s.data() + s.size()) {
    return Invalid(err, where, "is out of range: " + Quote(s));
  }
  return true;
}

// A uint32 field: a whole number from 0 to 4294967295 in any of ReadNumber's forms (4, "4",
// 4.0, "4e0").
bool ReadUint32(const Json& v, const std::string& where, uint32_t* out, std::string* err) {
  constexpr uint64_t kMax = 0xffffffffu;
  if (v.is_number_unsigned()) {  // exact, however large
    if (v.get<uint64_t>() > kMax) return Invalid(err, where, "must be at most 4294967295");
    *out = static_cast<uint32_t>(v.get<uint64_t>());
    return true;
  }
  // The JSON parser reads every whole number with a minus sign as a signed one, -0 included.
  if (v.is_number_integer()) return Invalid(err, where, "must not be negative");
  double d = 0;
  if (!ReadNumber(v, where, "a whole number", &d, err)) return false;
  if (!std::isfinite(d) || d != std::floor(d)) return Invalid(err, where, "must be a whole number");
  if (std::signbit(d)) return Invalid(err, where, "must not be negative");
  if (d > static_cast<double>(kMax)) return Invalid(err, where, "must be at most 4294967295");
  *out = static_cast<uint32_t>(d);
  return true;
}

// A float or double field that must be positive: a number in any of ReadNumber's forms.
bool ReadPositiveDouble(const Json& v, const std::string& where, double* out, std::string* err) {
  double d = 0;
  if (!ReadNumber(v, where, "a number", &d, err)) return false;
  if (!std::isfinite(d) || d <= 0) return Invalid(err, where, "must be greater than 0");
  *out = d;
  return true;
}

bool ReadDuration(const Json& v, const std::string& where, std::chrono::nanoseconds* out,
                  std::string* err) {
  if (v.is_string()) {
    if (auto d = ParseConfigDuration(v.get_ref<const std::string&>())) {
      *out = *d;
      return true;
    }
    return Invalid(err, where,
                   "bad duration " + Quote(v.get_ref<const std::string&>()) +
                       " (decimal seconds ending in \"s\", e.g. \"0.5s\")");
  }
  return Invalid(err, where, "must be a duration text such as \"0.5s\"");
}

// A status code as A6 writes one: its name, letter case ignored ("UNAVAILABLE",
// "unavailable"), or its number as a JSON number (14; 14.0 is the same number). OK (0) is a
// code like the others; listing it changes nothing, since a call that ends OK is done.
std::optional<StatusCode> ReadCode(const Json& v) {
  constexpr uint64_t kLast = static_cast<uint64_t>(StatusCode::kUnauthenticated);
  if (v.is_string()) return StatusCodeFromConfigName(v.get_ref<const std::string&>());
  if (v.is_number_unsigned() && v.get<uint64_t>() <= kLast) {
    return static_cast<StatusCode>(v.get<uint64_t>());
  }
  if (v.is_number_float()) {
    double d = v.get<double>();
    if (d >= 0 && d <= static_cast<double>(kLast) && d == std::floor(d) && !std::signbit(d)) {
      return static_cast<StatusCode>(static_cast<int>(d));
    }
  }
  return std::nullopt;
}

bool ReadCodes(const Json& v, const std::string& where, std::vector<StatusCode>* out,
               std::string* err) {
  if (!v.is_array()) return Invalid(err, where, "must be a list of status codes");
  for (size_t i = 0; i < v.size(); ++i) {
    const Json& item = v[i];
    std::optional<StatusCode> code = ReadCode(item);
    if (!code) {
      return Invalid(err, At(where, i),
                     "must be a status code name such as \"UNAVAILABLE\" (any case) or its "
                     "number (0 to 16)" +
                         (item.is_string() ? ", not " + Quote(item.get_ref<const std::string&>())
                                           : std::string()));
    }
    out->push_back(*code);
  }
  return true;
}

bool RequireObject(const Json& v, const std::string& where, std::string* err) {
  return v.is_object() || Invalid(err, where, "must be an object");
}

// maxAttempts of a retry or hedging policy: at least 2; above 5 counts as 5 (A6's client-side
// limit, which keeps a published config from multiplying the load on the service).
bool ReadMaxAttempts(const Json& policy, const std::string& where, int* out, std::string* err) {
  const Json* v = Member(policy, "maxAttempts");
  if (!v) return Invalid(err, At(where, "maxAttempts"), "is required");
  uint32_t n = 0;
  if (!ReadUint32(*v, At(where, "maxAttempts"), &n, err)) return false;
  if (n < 2) return Invalid(err, At(where, "maxAttempts"), "must be at least 2");
  *out = static_cast<int>(std::min<uint32_t>(n, 5));
  return true;
}

bool ParseRetryPolicy(const Json& v, const std::string& where, RetryPolicy* out, std::string* err) {
  if (!RequireObject(v, where, err)) return false;
  if (!ReadMaxAttempts(v, where, &out->max_attempts, err)) return false;
  for (auto [key, field] : {std::pair{"initialBackoff", &out->initial_backoff},
                            std::pair{"maxBackoff", &out->max_backoff}}) {
    const Json* d = Member(v, key);
    if (!d) return Invalid(err, At(where, key), "is required");
    if (!ReadDuration(*d, At(where, key), field, err)) return false;
    if (field->count() <= 0) return Invalid(err, At(where, key), "must be greater than 0");
  }
  const Json* mult = Member(v, "backoffMultiplier");
  if (!mult) return Invalid(err, At(where, "backoffMultiplier"), "is required");
  if (!ReadPositiveDouble(*mult, At(where, "backoffMultiplier"), &out->backoff_multiplier, err)) {
    return false;
  }
  const Json* codes = Member(v, "retryableStatusCodes");
  if (!codes) return Invalid(err, At(where, "retryableStatusCodes"), "is required");
  if (!ReadCodes(*codes, At(where, "retryableStatusCodes"), &out->retryable, err)) return false;
  if (out->retryable.empty()) {
    return Invalid(err, At(where, "retryableStatusCodes"), "must not be empty");
  }
  return true;
}

// Validated only: hedging sends a request more than once at the same time, which a one-call
// process with side effects (a push) never does.
bool CheckHedgingPolicy(const Json& v, const std::string& where, std::string* err) {
  if (!RequireObject(v, where, err)) return false;
  int attempts = 0;
  if (!ReadMaxAttempts(v, where, &attempts, err)) return false;
  std::chrono::nanoseconds delay{0};
  if (const Json* d = Member(v, "hedgingDelay")) {
    if (!ReadDuration(*d, At(where, "hedgingDelay"), &delay, err)) return false;
  }
  std::vector<StatusCode> codes;
  if (const Json* c = Member(v, "nonFatalStatusCodes")) {
    if (!ReadCodes(*c, At(where, "nonFatalStatusCodes"), &codes, err)) return false;
  }
  return true;
}

bool ParseName(const Json& v, const std::string& where, MethodName* out, std::string* err) {
  if (!RequireObject(v, where, err)) return false;
  for (auto [key, field] : {std::pair{"service", &out->service}, std::pair{"method", &out->method}}) {
    if (const Json* s = Member(v, key)) {
      if (!s->is_string()) return Invalid(err, At(where, key), "must be a string");
      *field = s->get<std::string>();
    }
  }
  if (out->service.empty() && !out->method.empty()) {
    return Invalid(err, At(where, "method"), "needs a service");
  }
  return true;
}

bool ParseMethodConfig(const Json& v, const std::string& where, MethodConfig* out,
                       std::set<std::pair<std::string, std::string>>* seen, std::string* err) {
  if (!RequireObject(v, where, err)) return false;
  if (const Json* names = Member(v, "name")) {
    if (!names->is_array()) return Invalid(err, At(where, "name"), "must be a list");
    for (size_t i = 0; i < names->size(); ++i) {
      MethodName name;
      if (!ParseName((*names)[i], At(At(where, "name"), i), &name, err)) return false;
      if (!seen->insert({name.service, name.method}).second) {
        return Invalid(err, At(At(where, "name"), i),
                       "names a method that another entry names too");
      }
      out->names.push_back(std::move(name));
    }
  }
  if (const Json* b = Member(v, "waitForReady")) {
    bool value = false;
    if (!ReadBool(*b, At(where, "waitForReady"), &value, err)) return false;
    out->wait_for_ready = value;
  }
  if (const Json* t = Member(v, "timeout")) {
    std::chrono::nanoseconds value{0};
    if (!ReadDuration(*t, At(where, "timeout"), &value, err)) return false;
    out->timeout = value;
  }
  for (auto [key, field] : {std::pair{"maxRequestMessageBytes", &out->max_request_bytes},
                            std::pair{"maxResponseMessageBytes", &out->max_response_bytes}}) {
    if (const Json* n = Member(v, key)) {
      uint32_t value = 0;
      if (!ReadUint32(*n, At(where, key), &value, err)) return false;
      *field = value;
    }
  }
  const Json* retry = Member(v, "retryPolicy");
  const Json* hedging = Member(v, "hedgingPolicy");
  if (retry && hedging) {
    return Invalid(err, where, "has both retryPolicy and hedgingPolicy (one at most)");
  }
  if (retry) {
    RetryPolicy policy;
    if (!ParseRetryPolicy(*retry, At(where, "retryPolicy"), &policy, err)) return false;
    out->retry = std::move(policy);
  }
  if (hedging && !CheckHedgingPolicy(*hedging, At(where, "hedgingPolicy"), err)) return false;
  return true;
}

// loadBalancingConfig: a list of one-member objects {"POLICY": {...}}; the first policy known
// here is used and the ones before it skipped; a list with none known is invalid.
bool ParseLbConfig(const Json& v, ServiceConfig* out, std::string* err) {
  const std::string where = "loadBalancingConfig";
  if (!v.is_array()) return Invalid(err, where, "must be a list");
  for (size_t i = 0; i < v.size(); ++i) {
    const Json& entry = v[i];
    if (!entry.is_object() || entry.size() != 1) {
      return Invalid(err, At(where, i), "must be an object with one policy name");
    }
    const std::string& name = entry.begin().key();
    const Json& policy = entry.begin().value();
    std::string at = At(At(where, i), name);
    if (name == "pick_first") {
      if (!RequireObject(policy, at, err)) return false;
      bool shuffle = false;
      if (const Json* s = Member(policy, "shuffleAddressList")) {
        if (!ReadBool(*s, At(at, "shuffleAddressList"), &shuffle, err)) return false;
      }
      out->lb = LbPolicy::kPickFirst;
      out->shuffle_address_list = shuffle;
      return true;
    }
    if (name == "round_robin") {
      if (!RequireObject(policy, at, err)) return false;
      out->lb = LbPolicy::kRoundRobin;
      return true;
    }
  }
  return Invalid(err, where, "names no policy known here (pick_first, round_robin)");
}

// The deprecated loadBalancingPolicy: a policy name, letter case ignored ("ROUND_ROBIN").
bool ParseLbPolicy(const Json& v, LbPolicy* out, std::string* err) {
  const std::string where = "loadBalancingPolicy";
  if (!v.is_string()) return Invalid(err, where, "must be a string");
  const std::string name = Lower(v.get_ref<const std::string&>());
  if (name == "pick_first") {
    *out = LbPolicy::kPickFirst;
  } else if (name == "round_robin") {
    *out = LbPolicy::kRoundRobin;
  } else {
    return Invalid(err, where, "unknown policy " + Quote(v.get_ref<const std::string&>()));
  }
  return true;
}

bool ParseThrottling(const Json& v, RetryThrottling* out, std::string* err) {
  const std::string where = "retryThrottling";
  if (!RequireObject(v, where, err)) return false;
  const Json* tokens = Member(v, "maxTokens");
  if (!tokens) return Invalid(err, At(where, "maxTokens"), "is required");
  if (!ReadUint32(*tokens, At(where, "maxTokens"), &out->max_tokens, err)) return false;
  if (out->max_tokens == 0) return Invalid(err, At(where, "maxTokens"), "must be greater than 0");
  if (out->max_tokens > kMaxThrottleTokens) {
    return Invalid(err, At(where, "maxTokens"),
                   "must be at most " + std::to_string(kMaxThrottleTokens));
  }
  const Json* ratio = Member(v, "tokenRatio");
  if (!ratio) return Invalid(err, At(where, "tokenRatio"), "is required");
  if (!ReadPositiveDouble(*ratio, At(where, "tokenRatio"), &out->token_ratio, err)) return false;
  if (TokenRatioMilli(*out) == 0) {
    return Invalid(err, At(where, "tokenRatio"),
                   "must be at least 0.001 when rounded to three decimal places");
  }
  return true;
}

bool ParseServiceConfig(const Json& v, ServiceConfig* out, std::string* err) {
  if (const Json* methods = Member(v, "methodConfig")) {
    if (!methods->is_array()) return Invalid(err, "methodConfig", "must be a list");
    std::set<std::pair<std::string, std::string>> seen;
    for (size_t i = 0; i < methods->size(); ++i) {
      MethodConfig method;
      if (!ParseMethodConfig((*methods)[i], At("methodConfig", i), &method, &seen, err)) {
        return false;
      }
      // An entry without names applies to no call (kept out, though validated).
      if (!method.names.empty()) out->methods.push_back(std::move(method));
    }
  }
  LbPolicy legacy = LbPolicy::kPickFirst;
  if (const Json* p = Member(v, "loadBalancingPolicy")) {
    if (!ParseLbPolicy(*p, &legacy, err)) return false;
    out->lb = legacy;
  }
  // loadBalancingConfig wins over the deprecated field when both are given.
  if (const Json* c = Member(v, "loadBalancingConfig")) {
    if (!ParseLbConfig(*c, out, err)) return false;
  }
  if (const Json* t = Member(v, "retryThrottling")) {
    RetryThrottling throttling;
    if (!ParseThrottling(*t, &throttling, err)) return false;
    out->throttling = throttling;
  }
  if (const Json* h = Member(v, "healthCheckConfig")) {
    if (!RequireObject(*h, "healthCheckConfig", err)) return false;
    const Json* name = Member(*h, "serviceName");
    if (name && !name->is_string()) {
      return Invalid(err, "healthCheckConfig.serviceName", "must be a string");
    }
  }
  return true;
}

bool EqualsIgnoringCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c; };
           return lower(x) == lower(y);
         });
}

// A list-of-strings criterion: absent or empty matches every client; otherwise one entry must
// equal `ours` (`fold`: letter case ignored).
bool MatchList(const Json& choice, const char* key, const std::string& where,
               std::string_view ours, bool fold, bool* match, std::string* err) {
  const Json* list = Member(choice, key);
  if (!list) return true;
  if (!list->is_array()) return Invalid(err, At(where, key), "must be a list of strings");
  bool any = list->empty();
  for (size_t i = 0; i < list->size(); ++i) {
    const Json& s = (*list)[i];
    if (!s.is_string()) return Invalid(err, At(At(where, key), i), "must be a string");
    const std::string& text = s.get_ref<const std::string&>();
    if (fold ? EqualsIgnoringCase(text, ours) : text == ours) any = true;
  }
  *match = *match && any;
  return true;
}

// Checks one choice's criteria and says whether it matches this client. Every choice is
// checked this far (a malformed choice makes the whole record invalid, gRFC A2), but only the
// chosen choice's serviceConfig is read further.
bool MatchChoice(const Json& choice, const std::string& where, const ChoiceInputs& in,
                 bool* match, std::string* err) {
  if (!choice.is_object()) return Invalid(err, where, "a choice must be an object");
  for (const auto& [key, value] : choice.items()) {
    if (key != "clientLanguage" && key != "percentage" && key != "clientHostname" &&
        key != "serviceConfig") {
      return Invalid(err, where, "unknown field " + Quote(key) + " in a choice");
    }
  }
  auto config = choice.find("serviceConfig");
  if (config == choice.end() || !config->is_object()) {
    return Invalid(err, At(where, "serviceConfig"), "is required and must be an object");
  }
  *match = true;
  if (!MatchList(choice, "clientLanguage", where, "c++", true, match, err)) return false;
  if (!MatchList(choice, "clientHostname", where, in.hostname, false, match, err)) return false;
  if (const Json* p = Member(choice, "percentage")) {
    // gRFC A2: the text must match ^0|[0-9]|[1-9][0-9]|100$, so an integer, never 5.0 nor
    // -0 (the JSON parser reads every number with a minus sign as a signed one).
    if (!p->is_number_unsigned() || p->get<uint64_t>() > 100) {
      return Invalid(err, At(where, "percentage"), "must be a whole number from 0 to 100");
    }
    if (in.percentage_draw >= static_cast<int64_t>(p->get<uint64_t>())) *match = false;
  }
  return true;
}

}  // namespace

std::optional<StatusCode> StatusCodeFromConfigName(std::string_view name) {
  static constexpr std::pair<std::string_view, StatusCode> kNames[] = {
      {"OK", StatusCode::kOk},
      {"CANCELLED", StatusCode::kCancelled},
      {"UNKNOWN", StatusCode::kUnknown},
      {"INVALID_ARGUMENT", StatusCode::kInvalidArgument},
      {"DEADLINE_EXCEEDED", StatusCode::kDeadlineExceeded},
      {"NOT_FOUND", StatusCode::kNotFound},
      {"ALREADY_EXISTS", StatusCode::kAlreadyExists},
      {"PERMISSION_DENIED", StatusCode::kPermissionDenied},
      {"RESOURCE_EXHAUSTED", StatusCode::kResourceExhausted},
      {"FAILED_PRECONDITION", StatusCode::kFailedPrecondition},
      {"ABORTED", StatusCode::kAborted},
      {"OUT_OF_RANGE", StatusCode::kOutOfRange},
      {"UNIMPLEMENTED", StatusCode::kUnimplemented},
      {"INTERNAL", StatusCode::kInternal},
      {"UNAVAILABLE", StatusCode::kUnavailable},
      {"DATA_LOSS", StatusCode::kDataLoss},
      {"UNAUTHENTICATED", StatusCode::kUnauthenticated},
  };
  for (const auto& [n, code] : kNames) {
    if (EqualsIgnoringCase(n, name)) return code;
  }
  return std::nullopt;
}

int64_t TokenRatioMilli(const RetryThrottling& t) {
  if (!(t.token_ratio > 0)) return 0;
  // Capped before it is scaled, so that the product always fits.
  const double ratio = std::min(t.token_ratio, static_cast<double>(t.max_tokens));
  return std::llround(ratio * 1000);
}

std::optional<std::chrono::nanoseconds> ParseConfigDuration(std::string_view text) {
  // The seconds of google.protobuf.Duration go up to 315,576,000,000 (12 digits).
  constexpr int64_t kMaxSeconds = 315'576'000'000;
  if (text.size() < 2 || text.back() != 's') return std::nullopt;
  text.remove_suffix(1);
  size_t dot = text.find('.');
  std::string_view whole = text.substr(0, dot);
  std::string_view frac = dot == std::string_view::npos ? std::string_view() : text.substr(dot + 1);
  auto digits = [](std::string_view s) {
    return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
  };
  if (!digits(whole) || !digits(frac) || whole.size() > 12 || frac.size() > 9) return std::nullopt;
  // The number is written as JSON writes one: "0" or no leading zero before the point, and
  // digits after it when there is one (".1s", "01s" and "1.s" are not numbers).
  if (whole.empty() || (whole.size() > 1 && whole[0] == '0')) return std::nullopt;
  if (dot != std::string_view::npos && frac.empty()) return std::nullopt;
  int64_t seconds = 0;
  for (char c : whole) seconds = seconds * 10 + (c - '0');
  if (seconds > kMaxSeconds) return std::nullopt;
  int64_t nanos = 0;
  for (size_t i = 0; i < 9; ++i) nanos = nanos * 10 + (i < frac.size() ? frac[i] - '0' : 0);
  constexpr int64_t kCapSeconds =
      std::chrono::duration_cast<std::chrono::seconds>(kMaxConfigDuration).count();
  if (seconds >= kCapSeconds) return kMaxConfigDuration;
  return std::chrono::seconds(seconds) + std::chrono::nanoseconds(nanos);
}

bool ParseServiceConfigRecord(std::string_view json, const ChoiceInputs& in, ServiceConfig* out,
                              bool* found, std::string* err) {
  *out = ServiceConfig();
  *found = false;
  Json doc;
  try {
    doc = Json::parse(json.begin(), json.end());
  } catch (const Json::parse_error& e) {
    return Invalid(err, "", "not valid JSON (at byte " + std::to_string(e.byte) + ")");
  } catch (const Json::exception&) {
    // The parser throws out_of_range for a number beyond a double's range (1e400).
    return Invalid(err, "", "not valid JSON (a number out of range)");
  }
  if (!doc.is_array()) return Invalid(err, "", "must be a list of choices");
  const Json* chosen = nullptr;
  for (size_t i = 0; i < doc.size(); ++i) {
    bool match = false;
    if (!MatchChoice(doc[i], At("", i), in, &match, err)) return false;
    if (match && !chosen) chosen = &*doc[i].find("serviceConfig");
  }
  if (!chosen) return true;
  ServiceConfig config;
  if (!ParseServiceConfig(*chosen, &config, err)) return false;
  *out = std::move(config);
  *found = true;
  return true;
}

const MethodConfig* FindMethodConfig(const ServiceConfig& config, std::string_view service,
                                     std::string_view method) {
  const MethodConfig* for_service = nullptr;
  const MethodConfig* fallback = nullptr;
  for (const MethodConfig& m : config.methods) {
    for (const MethodName& name : m.names) {
      if (name.service.empty()) {
        fallback = &m;
      } else if (name.service == service) {
        if (name.method == method) return &m;
        if (name.method.empty()) for_service = &m;
      }
    }
  }
  return for_service ? for_service : fallback;
}

}  // namespace tesmor
