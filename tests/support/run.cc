/*
 * Gives end-to-end tests a way to run programs and prepare the files and certificates they need.
 * Run forks a child, drains its two output pipes through one poll loop until both reach end of
 * file, and only then reaps it, so a child writing a lot cannot block on a full pipe. The
 * certificate helpers go through a shell and turn a nonzero exit into an exception;
 * IssueServerCert needs a PKI with its root certificate and key already in place.
 */
#include "tests/support/run.h"

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <poll.h>
#include <sstream>
#include <stdexcept>
#include <sys/wait.h>
#include <unistd.h>

namespace tesmor::testing {

std::string ClientPath() {
  // An empty variable counts as unset, so the built-in path still applies.
  const char* other = std::getenv("TESMOR_TEST_CLIENT");
  return other != nullptr && *other != '\0' ? other : TESMOR_CLIENT_PATH;
}
std::string StandInPath() { return TESMOR_STAND_IN_PATH; }
std::string SourceDir() { return TESMOR_SOURCE_DIR; }

RunResult Run(const std::vector<std::string>& argv, const Env& env, double timeout_seconds,
              const std::vector<int>& closed) {
  int out_pipe[2], err_pipe[2];
  // Close-on-exec drops the original pipe ends at execve, while the dup2 copies on 1 and 2 survive
  // it.
  if (pipe2(out_pipe, O_CLOEXEC) != 0 || pipe2(err_pipe, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe failed");
  }
  std::vector<std::string> env_strings;
  for (const auto& [k, v] : env) env_strings.push_back(k + "=" + v);
  std::vector<char*> cargv, cenv;
  // The pointers borrow from argv and env_strings, which must stay alive and unchanged until
  // execve.
  for (const auto& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
  cargv.push_back(nullptr);
  for (const auto& e : env_strings) cenv.push_back(const_cast<char*>(e.c_str()));
  cenv.push_back(nullptr);

  const auto start = std::chrono::steady_clock::now();
  pid_t pid = fork();
  if (pid == 0) {
    int devnull = open("/dev/null", O_RDONLY);
    dup2(devnull, 0);
    close(devnull);
    dup2(out_pipe[1], 1);
    dup2(err_pipe[1], 2);
    for (int fd : closed) close(fd);
    // An ignored signal stays ignored across execve, so the default is restored here.
    signal(SIGPIPE, SIG_DFL);
    // No PATH search happens: argv[0] must be a usable path, and a failed exec shows up as status
    // 127.
    execve(cargv[0], cargv.data(), cenv.data());
    _exit(127);
  }
  // While the parent held a write end, read would never report end of file.
  close(out_pipe[1]);
  close(err_pipe[1]);

  auto elapsed = [&] {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  };
  RunResult r;
  pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
  int open_fds = 2;
  bool killed = false;
  char buf[65536];
  while (open_fds > 0) {
    double left = timeout_seconds - elapsed();
    if (left <= 0 && !killed) {
      kill(pid, SIGKILL);
      killed = true;
    }
    // The added millisecond keeps a remainder such as 0.0004 s from becoming a zero timeout and a
    // busy loop.
    int n = poll(fds, 2, killed ? 1000 : static_cast<int>(left * 1000) + 1);
    if (n < 0) continue;
    for (auto& p : fds) {
      if (p.fd < 0 || p.revents == 0) continue;
      ssize_t got = read(p.fd, buf, sizeof buf);
      if (got <= 0) {
        close(p.fd);
        // poll skips negative descriptors, so the finished pipe's slot can stay in the array.
        p.fd = -1;
        --open_fds;
        continue;
      }
      if (p.fd == out_pipe[0]) {
        r.out.append(buf, static_cast<size_t>(got));
        r.out_chunks.push_back({elapsed(), std::string(buf, static_cast<size_t>(got))});
      } else {
        r.err.append(buf, static_cast<size_t>(got));
      }
    }
  }
  int wstatus = 0;
  waitpid(pid, &wstatus, 0);
  r.seconds = elapsed();
  if (WIFEXITED(wstatus)) {
    r.status = WEXITSTATUS(wstatus);
  } else if (WIFSIGNALED(wstatus)) {
    r.signal = WTERMSIG(wstatus);
  }
  return r;
}

std::string MakeTempDir() {
  const char* base = std::getenv("TMPDIR");
  std::string tmpl = std::string(base != nullptr && *base != '\0' ? base : "/tmp") +
                     "/tesmor-test-XXXXXX";
  // mkdtemp replaces the X's in place, so tmpl then holds the real name.
  if (mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  return tmpl;
}

void WriteFile(const std::string& path, const std::string& bytes) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << bytes;
  if (!f) throw std::runtime_error("cannot write " + path);
}

std::string ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::ostringstream s;
  s << f.rdbuf();
  return s.str();
}

void MakePki(const std::string& dir, const std::string& service_name, bool cn_only) {
  std::string cmd = "bash '" + SourceDir() + "/scripts/dev-pki.sh' '" + dir + "' '" +
                    service_name + "'" + (cn_only ? " cn-only" : "");
  if (std::system(cmd.c_str()) != 0) throw std::runtime_error("dev-pki.sh failed");
}

std::string IssueServerCert(const std::string& pki, const std::string& name, bool cn_only) {
  std::string dir = MakeTempDir();
  WriteFile(dir + "/ext.cnf",
            "basicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n" +
                (cn_only ? std::string() : "subjectAltName=DNS:" + name + "\n"));
  // The cd comes first, so a relative pki would be looked up inside the new directory.
  std::string cmd = "cd '" + dir + "' && openssl req -newkey rsa:2048 -nodes -keyout server.key" +
                    " -out server.csr -subj '/CN=" + name + "' >/dev/null 2>&1 && " +
                    "openssl x509 -req -in server.csr -CA '" + pki + "/cert/root_ca.crt' -CAkey '" +
                    pki + "/server/root_ca.key' -CAcreateserial -days 30 -extfile ext.cnf" +
                    " -out server.crt >/dev/null 2>&1";
  if (std::system(cmd.c_str()) != 0) throw std::runtime_error("issuing a server cert failed");
  return dir;
}

}  // namespace tesmor::testing
