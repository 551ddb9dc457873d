// Reading a whole file for the TLS sources (client certificate, key, CA, system roots), with
// errors worded as "open PATH: reason" or "read PATH: reason".
#ifndef TESMOR_PKG_UTIL_READ_FILE_H_
#define TESMOR_PKG_UTIL_READ_FILE_H_

#include <cstddef>
#include <string>

namespace tesmor {

/// The most a file read whole may hold: 16 MiB. Every file read this way is PEM text: a
/// certificate chain or a key is a few KiB, a CA file rarely more, and the system's root
/// bundle, the largest of them, is about 200 KiB (some 150 certificates). 16 MiB leaves room
/// for a bundle eighty times that size, and still bounds what a wrong path (a device, an
/// endless pipe, a disk image) can make the client hold and parse.
inline constexpr size_t kMaxReadFileSize = size_t{16} << 20;

/// Reads the file at `path` whole into `out`. On failure returns false, sets `err` to
/// "open PATH: reason" (the file could not be opened) or "read PATH: reason" (it could not be
/// read, e.g. "is a directory", or "file is larger than 16 MiB" past kMaxReadFileSize, with
/// EFBIG as its error number) and `errnum`, when non-null, to the system's error number.
/// Pipes and devices are read until they end or pass the bound, whichever comes first.
bool ReadWholeFile(const std::string& path, std::string* out, std::string* err,
                   int* errnum = nullptr);

}  // namespace tesmor

#endif  // TESMOR_PKG_UTIL_READ_FILE_H_
