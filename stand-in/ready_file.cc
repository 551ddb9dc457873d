#include "stand-in/ready_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <vector>

#include "ending.h"

namespace tesmor::standin {

bool ClearReadyFile(const std::string& path, std::string* err) {
  if (unlink(path.c_str()) == 0 || errno == ENOENT) return true;
  *err = "cannot remove " + path + ": " + ErrnoText(errno);
  return false;
}

bool WriteReadyFile(const std::string& path, const std::string& address, std::string* err) {
  const std::string line = address + "\n";
  std::vector<char> temp(path.begin(), path.end());
  for (char c : std::string(".XXXXXX")) temp.push_back(c);
  temp.push_back('\0');
  const int fd = mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0) {
    *err = "cannot write " + path + ": " + ErrnoText(errno);
    return false;
  }
  // Not a secret: readable by others, as a file made under the usual umask would be.
  bool ok = fchmod(fd, 0644) == 0 &&
            write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
  int saved = errno;
  if (close(fd) != 0 && ok) {
    ok = false;
    saved = errno;
  }
  if (ok && rename(temp.data(), path.c_str()) != 0) {
    ok = false;
    saved = errno;
  }
  if (!ok) {
    unlink(temp.data());
    *err = "cannot write " + path + ": " + ErrnoText(saved);
  }
  return ok;
}

}  // namespace tesmor::standin
