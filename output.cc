#include "output.h"

#include <cerrno>
#include <unistd.h>

namespace tesmor {

void WriteFd(int fd, std::string_view text) {
  const char* p = text.data();
  size_t left = text.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // A failed write is ignored.
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
}

void WriteStdout(std::string_view text) { WriteFd(STDOUT_FILENO, text); }

void WriteStderr(std::string_view text) { WriteFd(STDERR_FILENO, text); }

}  // namespace tesmor
