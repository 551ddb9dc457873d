// The parameter record of the commands and its decoding from the parameter text (JSON).
#ifndef TESMOR_CMD_CLIENT_PARAMS_H_
#define TESMOR_CMD_CLIENT_PARAMS_H_

#include <string>
#include <string_view>

namespace tesmor {

/// The decoded parameter text; every field is well-formed UTF-8, empty unless set.
struct Params {
  std::string ContainerId;  // "containerId"
  std::string Image;        // "image"
  std::string Username;     // "username"
  std::string Password;     // "password"
};

/// `param` when non-empty, otherwise $PARAMS (empty when unset).
std::string getParam(const std::string& param);

/// Decodes `raw` into `out`. On failure returns false and sets `err` to the decoder's
/// description, e.g. "unexpected end of JSON input"; `out` is then left untouched.
bool DecodeParams(std::string_view raw, Params* out, std::string* err);

/// Decodes the parameter text; aborts with "Failed to parse params: ..." on error.
Params parseParams(const std::string& raw);

}  // namespace tesmor

#endif  // TESMOR_CMD_CLIENT_PARAMS_H_
