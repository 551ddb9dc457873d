#include "pkg/util/tls_config.h"

#include "ending.h"

namespace tesmor {

ClientTlsConfig GetClientTlsConfig(const std::string&, const std::string&, const std::string&) {
  FatalLog("not built yet");
}

}  // namespace tesmor
