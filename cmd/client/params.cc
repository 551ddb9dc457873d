#include "cmd/client/params.h"

#include <cstdlib>

#include "cmd/client/json_decode.h"
#include "ending.h"
#include "env.h"

namespace tesmor {
namespace {

struct Field {
  const char* key;  // the JSON key, ASCII
  std::string Params::*member;
};

constexpr Field kFields[] = {
    {"containerId", &Params::ContainerId},
    {"image", &Params::Image},
    {"username", &Params::Username},
    {"password", &Params::Password},
};

// Simple case folding of a decoded key, enough to compare it with an ASCII name: ASCII
// letters fold to lower case, and the only other code points whose simple folding lands on
// an ASCII letter are U+017F LATIN SMALL LETTER LONG S (s) and U+212A KELVIN SIGN (k).
// Every other byte is kept, so it can never equal a byte of an ASCII name.
std::string FoldKey(std::string_view key) {
  std::string out;
  out.reserve(key.size());
  for (size_t i = 0; i < key.size(); ++i) {
    const char c = key[i];
    if (c >= 'A' && c <= 'Z') {
      out += static_cast<char>(c - 'A' + 'a');
    } else if (key.substr(i, 2) == "\xC5\xBF") {
      out += 's';
      i += 1;
    } else if (key.substr(i, 3) == "\xE2\x84\xAA") {
      out += 'k';
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

// The field a key names: an exact match first, then one without regard to letter case.
const Field* FieldForKey(const std::string& key) {
  for (const Field& f : kFields) {
    if (key == f.key) return &f;
  }
  const std::string folded = FoldKey(key);
  for (const Field& f : kFields) {
    if (folded == FoldKey(f.key)) return &f;
  }
  return nullptr;
}

}  // namespace

std::string getParam(const std::string& param) {
  if (!param.empty()) return param;
  return Env("PARAMS");
}

bool DecodeParams(std::string_view raw, Params* out, std::string* err) {
  JsonDocument doc;
  if (!ScanJson(raw, &doc, err)) return false;
  Params params;
  if (doc.kind == JsonKind::kObject) {
    for (const JsonMember& m : doc.members) {
      const Field* field = FieldForKey(UnquoteJson(m.key));
      if (field == nullptr || m.kind == JsonKind::kNull) continue;
      if (m.kind != JsonKind::kString) {
        *err = std::string("cannot unmarshal ") + JsonKindName(m.kind) + " into field \"" +
               field->key + "\" of type string";
        return false;
      }
      params.*(field->member) = UnquoteJson(m.value);
    }
  } else if (doc.kind != JsonKind::kNull) {
    *err = std::string("cannot unmarshal ") + JsonKindName(doc.kind) +
           " into value of type Params";
    return false;
  }
  *out = std::move(params);
  return true;
}

Params parseParams(const std::string& raw) {
  Params params;
  std::string err;
  if (!DecodeParams(raw, &params, &err)) Abort("Failed to parse params: " + err);
  return params;
}

}  // namespace tesmor
