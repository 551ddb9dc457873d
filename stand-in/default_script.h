// What the stand-in plays for a method that the scenario gives no script: a believable run
// of the real service, with short pauses between messages so that progress shows.
#ifndef TESMOR_STAND_IN_DEFAULT_SCRIPT_H_
#define TESMOR_STAND_IN_DEFAULT_SCRIPT_H_

#include <string_view>

#include "stand-in/scenario.h"

namespace tesmor::standin {

/// A commit of `container_id` to `image`: progress lines with codes 0 and 100, then OK.
Script DefaultCommitScript(std::string_view container_id, std::string_view image);

/// A push of `image`, layer by layer, then OK.
Script DefaultPushScript(std::string_view image);

}  // namespace tesmor::standin

#endif  // TESMOR_STAND_IN_DEFAULT_SCRIPT_H_
