/*
 * Passes bytes straight to write and writev, looping until all are taken or an error other than
 * EINTR drops the rest.
 */
#include "output.h"

#include <algorithm>
#include <cerrno>
#include <climits>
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

void WritePieces(int fd, std::vector<iovec>* pieces) {
  size_t first = 0;
  while (first < pieces->size()) {
    iovec* iov = pieces->data() + first;
    // writev refuses more than IOV_MAX pieces with EINVAL, so a longer list goes out in several
    // calls.
    int count = static_cast<int>(std::min<size_t>(pieces->size() - first, IOV_MAX));
    ssize_t n = ::writev(fd, iov, count);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // A failed write is ignored.
    }
    // Drop what was written, part of a piece included.
    size_t done = static_cast<size_t>(n);
    // With pieces of 3 and 5 bytes and 4 written, the first is passed over and the second keeps 4
    // bytes from offset 1. The >= also steps over empty pieces, which would otherwise loop
    // forever.
    while (first < pieces->size() && done >= (*pieces)[first].iov_len) {
      done -= (*pieces)[first].iov_len;
      ++first;
    }
    if (first < pieces->size()) {
      (*pieces)[first].iov_base = static_cast<char*>((*pieces)[first].iov_base) + done;
      (*pieces)[first].iov_len -= done;
    }
  }
}

void WriteStdout(std::string_view text) { WriteFd(STDOUT_FILENO, text); }

void WriteStderr(std::string_view text) { WriteFd(STDERR_FILENO, text); }

}  // namespace tesmor
