// tesmor-measure: runs one command and reports what it cost, for bench/run.sh.
//
//   tesmor-measure [-o FILE] CMD [ARG...]
//
// The command inherits standard input, output and error. When it ends, one line goes to FILE
// (appended) or, without -o, to standard error:
//   wall_s=W cpu_s=C user_s=U sys_s=S maxrss_kib=R minflt=F status=X
// wall_s runs from just before fork to just after the wait; cpu_s = user_s + sys_s,
// maxrss_kib (peak resident set) and minflt (minor page faults) come from the command's own
// rusage (wait4), children it waited for included. SIGINT and SIGTERM are passed on to the
// command. The exit status is the command's, or 128 + the signal that ended it; 127 when it
// cannot be started.
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

namespace tesmor::bench {
namespace {

constexpr int kExitUsage = 2;
constexpr int kExitCannotRun = 127;
constexpr int kSignalBase = 128;

volatile sig_atomic_t child_pid = 0;

void PassOn(int sig) {
  if (child_pid > 0) kill(child_pid, sig);
}

double Seconds(const timeval& tv) { return static_cast<double>(tv.tv_sec) + tv.tv_usec / 1e6; }

double Now() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + ts.tv_nsec / 1e9;
}

void Report(const char* path, const std::string& line) {
  int fd = path != nullptr ? open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644)
                           : STDERR_FILENO;
  if (fd < 0) {
    std::fprintf(stderr, "tesmor-measure: cannot open %s: %s\n", path, std::strerror(errno));
    return;
  }
  (void)!write(fd, line.data(), line.size());
  if (path != nullptr) close(fd);
}

int Main(int argc, char** argv) {
  int first = 1;
  const char* out = nullptr;
  if (argc > 2 && std::strcmp(argv[1], "-o") == 0) {
    out = argv[2];
    first = 3;
  }
  if (first >= argc) {
    std::fprintf(stderr, "usage: tesmor-measure [-o FILE] CMD [ARG...]\n");
    return kExitUsage;
  }

  struct sigaction sa {};
  sa.sa_handler = PassOn;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);

  const double start = Now();
  pid_t pid = fork();
  if (pid < 0) {
    std::fprintf(stderr, "tesmor-measure: fork: %s\n", std::strerror(errno));
    return kExitCannotRun;
  }
  if (pid == 0) {
    signal(SIGINT, SIG_DFL);
    signal(SIGTERM, SIG_DFL);
    execvp(argv[first], argv + first);
    std::fprintf(stderr, "tesmor-measure: cannot run %s: %s\n", argv[first], std::strerror(errno));
    _exit(kExitCannotRun);
  }
  child_pid = pid;
  int status = 0;
  rusage ru{};
  while (wait4(pid, &status, 0, &ru) < 0) {
    if (errno != EINTR) {
      std::fprintf(stderr, "tesmor-measure: wait4: %s\n", std::strerror(errno));
      return kExitCannotRun;
    }
  }
  const double wall = Now() - start;
  const int code = WIFEXITED(status) ? WEXITSTATUS(status) : kSignalBase + WTERMSIG(status);

  char line[256];
  const double user = Seconds(ru.ru_utime);
  const double sys = Seconds(ru.ru_stime);
  std::snprintf(line, sizeof line,
                "wall_s=%.6f cpu_s=%.6f user_s=%.6f sys_s=%.6f maxrss_kib=%ld minflt=%ld "
                "status=%d\n",
                wall, user + sys, user, sys, ru.ru_maxrss, ru.ru_minflt, code);
  Report(out, line);
  return code;
}

}  // namespace
}  // namespace tesmor::bench

int main(int argc, char** argv) { return tesmor::bench::Main(argc, argv); }
