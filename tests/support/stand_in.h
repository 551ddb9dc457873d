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

  /// The line the server wrote when it was ready, without its line feed.
  const std::string& Line() const { return line_; }

  /// Stops the server (SIGTERM, then SIGKILL; with `terminate` false, waits for it to end by
  /// itself) and returns its exit status, or 128 + the signal that ended it; -1 when it was
  /// stopped already.
  int Stop(bool terminate = true);

 private:
  pid_t pid_ = -1;
  std::string line_;
};

/// The stand-in's command line for the PKI under `pki` (made by MakePki), a scenario file and
/// a record file (either may be empty to leave it out).
std::vector<std::string> StandInArgs(const std::string& pki, const std::string& scenario,
                                     const std::string& record);

}  // namespace tesmor::testing

#endif  // TESMOR_TESTS_SUPPORT_STAND_IN_H_
