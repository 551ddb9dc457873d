// Starts build/tesmor-stand-in (or another server program) in the background for a test and
// stops it when the object goes away.
#ifndef TESMOR_TESTS_SUPPORT_STAND_IN_H_
#define TESMOR_TESTS_SUPPORT_STAND_IN_H_

#include <string>
#include <sys/types.h>
#include <vector>

namespace tesmor::testing {

class Server {
 public:
  /// Starts `argv` and waits until it writes its "listening on" line (throws on failure).
  explicit Server(const std::vector<std::string>& argv);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  /// Stops the server (SIGTERM, then SIGKILL) and waits for it; safe to call twice.
  void Stop();

 private:
  pid_t pid_ = -1;
};

/// The stand-in's command line for the PKI under `pki` (made by MakePki), a scenario file and
/// a record file (either may be empty to leave it out).
std::vector<std::string> StandInArgs(const std::string& pki, const std::string& scenario,
                                     const std::string& record);

}  // namespace tesmor::testing

#endif  // TESMOR_TESTS_SUPPORT_STAND_IN_H_
