/*
 * Forks a server program, holds the test until its first line of output arrives, and later ends
 * and reaps it. The constructor sets the process id that Stop uses and clears, and the destructor
 * calls Stop, so an explicit Stop beforehand leaves it nothing to do.
 */
#include "tests/support/stand_in.h"

#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <stdexcept>
#include <sys/wait.h>
#include <unistd.h>

#include "tests/support/run.h"

namespace tesmor::testing {

Server::Server(const std::vector<std::string>& argv) {
  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  std::vector<char*> cargv;
  for (const auto& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
  cargv.push_back(nullptr);
  pid_ = fork();
  if (pid_ == 0) {
    dup2(out[1], 1);
    int devnull = open("/dev/null", O_RDWR);
    dup2(devnull, 0);
    execv(cargv[0], cargv.data());
    _exit(127);
  }
  // With the parent's write end closed, a child that dies early gives end of file here instead of
  // a 20-second wait.
  close(out[1]);
  std::string seen;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (seen.find('\n') == std::string::npos) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    pollfd p{out[0], POLLIN, 0};
    // Each poll gets only what is left of the one deadline, so output in small pieces cannot
    // extend it.
    if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    char buf[256];
    ssize_t n = read(out[0], buf, sizeof buf);
    if (n <= 0) break;
    seen.append(buf, static_cast<size_t>(n));
  }
  close(out[0]);
  line_ = seen.substr(0, seen.find('\n'));
  if (seen.rfind("listening on", 0) != 0) {
    // A constructor that throws never gets its destructor run, so the child is ended here.
    Stop();
    throw std::runtime_error("server did not start: " + argv[0] + " said: " + seen);
  }
}

Server::~Server() { Stop(); }

int Server::Stop(bool terminate) {
  if (pid_ <= 0) return -1;
  int status = 0;
  bool ended = false;
  if (terminate) {
    kill(pid_, SIGTERM);
    // 100 polls of 20 ms give about 2 seconds before SIGKILL.
    for (int i = 0; i < 100 && !ended; ++i) {
      ended = waitpid(pid_, &status, WNOHANG) == pid_;
      if (!ended) usleep(20000);
    }
    if (!ended) kill(pid_, SIGKILL);
  }
  if (!ended) waitpid(pid_, &status, 0);
  pid_ = -1;
  // Death by SIGTERM (15) gives 143.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

std::vector<std::string> StandInArgs(const std::string& pki, const std::string& scenario,
                                     const std::string& record) {
  // The trace tests expect this address in the client's output.
  std::vector<std::string> args = {StandInPath(), "-listen", "127.0.0.1:6060",
                                   "-cert", pki + "/server/server.crt",
                                   "-key", pki + "/server/server.key",
                                   "-ca", pki + "/cert/root_ca.crt"};
  if (!scenario.empty()) args.insert(args.end(), {"-scenario", scenario});
  if (!record.empty()) args.insert(args.end(), {"-record", record});
  return args;
}

}  // namespace tesmor::testing
