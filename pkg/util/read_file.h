// Reading a whole file for the TLS sources (client certificate, key, CA, system roots), with
// errors worded as "open PATH: reason" or "read PATH: reason".
#ifndef TESMOR_PKG_UTIL_READ_FILE_H_
#define TESMOR_PKG_UTIL_READ_FILE_H_

#include <string>

namespace tesmor {

/// Reads the file at `path` whole into `out`. On failure returns false, sets `err` to
/// "open PATH: reason" (the file could not be opened) or "read PATH: reason" (it could not be
/// read, e.g. "is a directory") and `errnum`, when non-null, to the system's error number.
bool ReadWholeFile(const std::string& path, std::string* out, std::string* err,
                   int* errnum = nullptr);

}  // namespace tesmor

#endif  // TESMOR_PKG_UTIL_READ_FILE_H_
