#include "pkg/util/read_file.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "ending.h"

namespace tesmor {
namespace {

bool Fail(const char* op, const std::string& path, int code, std::string* err, int* errnum) {
  *err = std::string(op) + " " + path + ": " + ErrnoText(code);
  if (errnum != nullptr) *errnum = code;
  return false;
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
    data.reserve(static_cast<size_t>(st.st_size) + 1);
  }
  char buf[16384];
  for (;;) {
    ssize_t got = ::read(fd, buf, sizeof buf);
    if (got == 0) break;
    if (got < 0) {
      if (errno == EINTR) continue;
      int code = errno;
      ::close(fd);
      return Fail("read", path, code, err, errnum);
    }
    data.append(buf, static_cast<size_t>(got));
  }
  ::close(fd);
  *out = std::move(data);
  return true;
}

}  // namespace tesmor
