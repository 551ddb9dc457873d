// The metadata every call carries: the API key, and for push the Basic authorization entry.
// The API key is a deployment setting read from $TESMOR_API_KEY; it is checked before
// anything is sent, since a value that cannot travel as an HTTP/2 header field would be
// refused by the service or cut short on the way.
#ifndef TESMOR_CMD_CLIENT_METADATA_H_
#define TESMOR_CMD_CLIENT_METADATA_H_

#include <map>
#include <string>
#include <string_view>

#include "pkg/util/base64.h"  // BasicCredential, for push's authorization entry

namespace tesmor {

/// Outgoing call metadata: lowercase keys, one value each.
using Metadata = std::map<std::string, std::string>;

/// The metadata every call carries: "api-key" from $TESMOR_API_KEY. Ends the process with a
/// fatal log "$TESMOR_API_KEY is not defined" when it is unset or empty, and with one that
/// says what is wrong (never the value) when it cannot be a header value.
Metadata ApiKeyMetadata();

/// What keeps `value` from being sent as a header field value, e.g. "it holds a carriage
/// return at byte 37"; empty when it can be sent. Printable ASCII with no white space at
/// either end can.
std::string HeaderValueProblem(std::string_view value);

}  // namespace tesmor

#endif  // TESMOR_CMD_CLIENT_METADATA_H_
