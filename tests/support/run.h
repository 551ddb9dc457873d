// Runs a program as a child process and captures what it writes, for end-to-end tests.
#ifndef TESMOR_TESTS_SUPPORT_RUN_H_
#define TESMOR_TESTS_SUPPORT_RUN_H_

#include <map>
#include <string>
#include <vector>

namespace tesmor::testing {

struct Chunk {
  double at;  // seconds since the child started
  std::string bytes;
};

struct RunResult {
  std::string out;             // all of standard output
  std::string err;             // all of standard error
  std::vector<Chunk> out_chunks;  // standard output as read, with arrival times
  int status = -1;             // exit status, or -1 when killed by a signal
  int signal = 0;              // terminating signal, 0 when the child exited
  double seconds = 0;          // wall time from start to exit
};

using Env = std::map<std::string, std::string>;

/// Runs `argv` with exactly the environment `env` (nothing inherited), standard input from
/// /dev/null, and waits for it to end; kills it after `timeout_seconds`. The descriptors in
/// `closed` (0, 1 or 2) are closed in the child instead, as `>&-` would; what it writes there
/// is then lost, and the matching field of the result stays empty.
RunResult Run(const std::vector<std::string>& argv, const Env& env,
              double timeout_seconds = 60, const std::vector<int>& closed = {});

/// Paths of the built programs and the source tree, fixed at build time; the client's may be
/// another build of it, named by TESMOR_TEST_CLIENT (the standalone one, for instance).
std::string ClientPath();   // build/tesmor, or $TESMOR_TEST_CLIENT when it is set
std::string StandInPath();  // build/tesmor-stand-in
std::string SourceDir();

/// A fresh empty directory under the system's temporary directory.
std::string MakeTempDir();

/// Writes `bytes` to `path`, replacing it.
void WriteFile(const std::string& path, const std::string& bytes);

/// Reads `path` whole; empty when it cannot be read.
std::string ReadFile(const std::string& path);

/// Makes the development PKI of scripts/dev-pki.sh under `dir` for `service_name`; with
/// `cn_only` the server certificate names the service in its common name alone.
void MakePki(const std::string& dir, const std::string& service_name = "localhost",
             bool cn_only = false);

/// Issues a server certificate for `name` from the root CA of the PKI under `pki` into a new
/// directory (server.crt, server.key), which it returns. With `cn_only` the name is in the
/// subject's common name alone, not in a DNS subject alternative name.
std::string IssueServerCert(const std::string& pki, const std::string& name, bool cn_only);

}  // namespace tesmor::testing

#endif  // TESMOR_TESTS_SUPPORT_RUN_H_
