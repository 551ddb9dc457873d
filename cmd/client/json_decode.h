// Strict JSON (RFC 8259) reading for the parameter text. ScanJson validates a whole text and
// reports the kind of its value and, for an object, its members in document order as raw
// spans; UnquoteJson then turns a string's raw body into UTF-8. Used by params.cc only.
//
// A decoder of our own because none at hand does what the parameter text needs at once:
// keep duplicate members in order, turn invalid UTF-8 bytes and unpaired surrogate escapes
// into U+FFFD instead of failing, and validate everything before anything is decoded.
#ifndef TESMOR_CMD_CLIENT_JSON_DECODE_H_
#define TESMOR_CMD_CLIENT_JSON_DECODE_H_

#include <string>
#include <string_view>
#include <vector>

namespace tesmor {

enum class JsonKind { kNull, kBoolean, kNumber, kString, kArray, kObject };

/// The word for `kind` in error messages: "null", "boolean", "number", "string", ...
const char* JsonKindName(JsonKind kind);

struct JsonMember {
  std::string_view key;    // raw body of the key, between its quotes
  JsonKind kind;           // kind of the member's value
  std::string_view value;  // raw body between the quotes when kind is kString, else empty
};

struct JsonDocument {
  JsonKind kind = JsonKind::kNull;  // kind of the one top-level value
  std::vector<JsonMember> members;  // members of a top-level object, in document order
};

/// Validates `text` as exactly one JSON value with optional white space around it; nesting
/// depth is bounded only by memory. On failure returns false and sets `err`, e.g.
/// "unexpected end of JSON input" or "invalid character 'x' looking for beginning of value".
/// The spans in `doc` point into `text`.
bool ScanJson(std::string_view text, JsonDocument* doc, std::string* err);

/// Resolves the escapes of a string body that ScanJson accepted. Each byte that does not
/// begin a valid UTF-8 sequence and each unpaired surrogate escape becomes U+FFFD, so the
/// result is always well-formed UTF-8.
std::string UnquoteJson(std::string_view body);

}  // namespace tesmor

#endif  // TESMOR_CMD_CLIENT_JSON_DECODE_H_
