#include "stand-in/args.h"

#include <utility>

namespace tesmor::standin {

bool ParseArgs(const std::vector<std::string>& args, Options* out, std::string* err) {
  std::pair<const char*, std::string*> flags[] = {
      {"listen", &out->listen}, {"cert", &out->cert},         {"key", &out->key},
      {"ca", &out->ca},         {"scenario", &out->scenario}, {"record", &out->record}};
  for (size_t i = 0; i < args.size(); ++i) {
    std::string arg = args[i];
    size_t dashes = arg.rfind("--", 0) == 0 ? 2 : arg.rfind("-", 0) == 0 ? 1 : 0;
    if (dashes == 0 || arg.size() == dashes) {
      *err = "unexpected argument \"" + arg + "\"";
      return false;
    }
    std::string name = arg.substr(dashes);
    std::string value;
    bool has_value = false;
    if (size_t eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
      has_value = true;
    }
    std::string* target = nullptr;
    for (auto& [flag, field] : flags) {
      if (name == flag) target = field;
    }
    if (target == nullptr) {
      *err = "unknown flag -" + name;
      return false;
    }
    if (!has_value) {
      if (++i == args.size()) {
        *err = "flag -" + name + " needs a value";
        return false;
      }
      value = args[i];
    }
    *target = value;
  }
  for (auto [flag, field] : {std::pair{"cert", out->cert}, {"key", out->key}, {"ca", out->ca}}) {
    if (field.empty()) {
      *err = std::string("-") + flag + " is required";
      return false;
    }
  }
  if (out->listen.rfind(':') == std::string::npos) {
    *err = "-listen needs ADDR:PORT";
    return false;
  }
  return true;
}

}  // namespace tesmor::standin
