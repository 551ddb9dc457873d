#include "cmd/client/commands.h"
#include "cmd/client/params.h"

namespace tesmor {

void runPush(const std::string&, const std::string&, const std::string&,
             const std::string& rawParam) {
  Params params = parseParams(rawParam);
  (void)params;
}

}  // namespace tesmor
