#include "pkg/util/read_file.h"

#include <cerrno>
#include <cstdint>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "ending.h"

namespace tesmor {
namespace {

static_assert(kMaxReadFileSize % (size_t{1} << 20) == 0, "the error text counts whole MiB");

bool Fail(const char* op, const std::string& path, const std::string& reason, int code,
          std::string* err, int* errnum) {
  *err = std::string(op) + " " + path + ": " + reason;
  if (errnum != nullptr) *errnum = code;
  return false;
}

bool Fail(const char* op, const std::string& path, int code, std::string* err, int* errnum) {
  return Fail(op, path, ErrnoText(code), code, err, errnum);
}

bool TooLarge(const std::string& path, std::string* err, int* errnum) {
  return Fail("read", path,
              "file is larger than " + std::to_string(kMaxReadFileSize >> 20) + " MiB", EFBIG,
              err, errnum);
}

}  // namespace

bool ReadWholeFile(const std::string& path, std::string* out, std::string* err, int* errnum) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return Fail("open", path, errno, err, errnum);

  std::string data;
  struct stat st;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
    // A regular file's size is known: one too large fails without a byte read.
    if (static_cast<uintmax_t>(st.st_size) > kMaxReadFileSize) {
      ::close(fd);
      return TooLarge(path, err, errnum);
    }
    data.reserve(static_cast<size_t>(st.st_size) + 1);
  }
  // Anything else (a pipe, a device, a file that grows while read) is read until it ends or
  // holds one byte more than the bound, so an endless source costs bounded memory and time.
  char buf[16384];
  for (;;) {
    const size_t room = kMaxReadFileSize + 1 - data.size();
    ssize_t got = ::read(fd, buf, room < sizeof buf ? room : sizeof buf);
    if (got == 0) break;
    if (got < 0) {
      if (errno == EINTR) continue;
      int code = errno;
      ::close(fd);
      return Fail("read", path, code, err, errnum);
    }
    data.append(buf, static_cast<size_t>(got));
    if (data.size() > kMaxReadFileSize) {
      ::close(fd);
      return TooLarge(path, err, errnum);
    }
  }
  ::close(fd);
  *out = std::move(data);
  return true;
}

}  // namespace tesmor
