#include "init.h"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "ending.h"
#include "env.h"

namespace tesmor {
namespace {

std::string EnvOr(const char* name, const char* fallback) {
  const std::string value = Env(name);
  return value.empty() ? fallback : value;
}

std::string g_home_dir;

}  // namespace

const std::string& ServiceName() {
  static const std::string name = EnvOr("TESMOR_SERVICE_NAME", TESMOR_DEFAULT_SERVICE_NAME);
  return name;
}

std::string HostNameProblem(std::string_view name) {
  for (char c : name) {
    if (c == ':' || c == '/') return std::string("it holds '") + c + "'";
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') return "it holds white space";
  }
  return "";
}

const std::string& CertDir() {
  static const std::string dir = EnvOr("TESMOR_CERT_DIR", TESMOR_DEFAULT_CERT_DIR);
  return dir;
}

const std::string& HomeDir() { return g_home_dir; }

void OpenStandardDescriptors() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // The lowest free number is taken, and every lower one is open by now: `fd` itself.
    const int opened = ::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
    if (opened < 0) FatalLog("open /dev/null: " + ErrnoText(errno));
    if (opened != fd) {
      ::dup2(opened, fd);
      ::close(opened);
    }
  }
}

std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path.front() == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i < path.size()) {
    size_t end = path.find('/', i);
    if (end == std::string_view::npos) end = path.size();
    std::string_view part = path.substr(i, end - i);
    i = end + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);  // A relative path keeps leading "..".
      }
      continue;
    }
    parts.push_back(part);
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out += '/';
    out += parts[k];
  }
  return out.empty() ? "." : out;
}

bool MakeDirs(const std::string& path, unsigned mode, std::string* err) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return true;
    *err = "mkdir " + path + ": " + ErrnoText(ENOTDIR);
    return false;
  }
  // Make the parent first, from the topmost missing level down.
  size_t end = path.size();
  while (end > 0 && path[end - 1] == '/') --end;
  size_t slash = path.rfind('/', end == 0 ? 0 : end - 1);
  if (slash != std::string::npos && slash > 0) {
    std::string parent = path.substr(0, slash);
    while (parent.size() > 1 && parent.back() == '/') parent.pop_back();
    if (!MakeDirs(parent, mode, err)) return false;
  }
  if (::mkdir(path.c_str(), mode) != 0) {
    int saved = errno;
    // A level that already exists as a directory counts as made.
    if (::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return true;
    *err = "mkdir " + path + ": " + ErrnoText(saved);
    return false;
  }
  return true;
}

namespace {

// Makes sure the per-user directory exists.
void MakeHomeDir() {
  const std::string home = Env("HOME");
  if (home.empty()) FatalLog("$HOME is not defined");
  g_home_dir = CleanPath(home + "/.tesmor-api");

  struct stat st;
  if (::stat(g_home_dir.c_str(), &st) == 0 || errno != ENOENT) return;
  // Only the owner needs to enter the directory; 0700 keeps it private and usable.
  std::string err;
  if (!MakeDirs(g_home_dir, 0700, &err)) FatalLog(err);
}

// Refuses a service name that is not a host name: the port is fixed, so "host:port" or a URL
// could only fail later with a puzzling resolution error.
void CheckServiceName() {
  const std::string problem = HostNameProblem(ServiceName());
  if (problem.empty()) return;
  FatalLog(std::string(!Env("TESMOR_SERVICE_NAME").empty() ? "$TESMOR_SERVICE_NAME"
                                                          : "the built-in service name") +
           " \"" + ServiceName() + "\" is not a host name (" + problem +
           "): give the host alone; the port is always 6060");
}

}  // namespace

void StartUp() {
  MakeHomeDir();
  CheckServiceName();
}

}  // namespace tesmor
