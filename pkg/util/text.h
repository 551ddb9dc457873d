// Small text helpers shared by the parsers of the program (the proxy setting, PEM headers,
// JSON escapes, gRPC's percent-encoded messages). Pure functions over ASCII bytes; any thread.
#ifndef TESMOR_PKG_UTIL_TEXT_H_
#define TESMOR_PKG_UTIL_TEXT_H_

#include <string>
#include <string_view>

namespace tesmor {

/// Whether `c` is a blank: a space or a tab.
inline bool IsBlank(char c) { return c == ' ' || c == '\t'; }

/// `s` without the blanks (spaces and tabs) at either end; never fails.
std::string_view Trim(std::string_view s);

/// The value of the hexadecimal digit `c` (either case), or -1 when `c` is not one.
int HexValue(char c);

/// `text` with its %XX escapes decoded; a '%' not followed by two hex digits stays as it is.
std::string PercentDecode(std::string_view text);

/// `s` with the ASCII capitals made small; other bytes are kept as they are.
std::string Lower(std::string_view s);

}  // namespace tesmor

#endif  // TESMOR_PKG_UTIL_TEXT_H_
