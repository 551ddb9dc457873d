// The stand-in's command line:
//   tesmor-stand-in -listen ADDR:PORT -cert FILE -key FILE -ca FILE [-scenario FILE]
//                   [-record FILE] [-ready-file FILE]
//   tesmor-stand-in -make-pki DIR [-name HOST]
//   tesmor-stand-in -h | --help
// Flags take one or two dashes and their value as the next argument or after '='.
#ifndef TESMOR_STAND_IN_ARGS_H_
#define TESMOR_STAND_IN_ARGS_H_

#include <string>
#include <vector>

namespace tesmor::standin {

struct Options {
  bool help = false;     // -h or --help: print kHelp and exit 0
  std::string listen = "127.0.0.1:6060";
  std::string cert;      // server certificate chain, PEM
  std::string key;       // its private key, PEM
  std::string ca;        // CA certificates that client certificates must chain to, PEM
  std::string scenario;  // optional scenario file
  std::string record;    // optional record file, appended to
  std::string ready_file;  // optional: made once serving, holding ADDR:PORT (ready_file.h)
  std::string make_pki;  // -make-pki: make a development PKI in this directory and exit
  std::string name;      // -name: the host the PKI's server certificate is for
};

inline constexpr char kUsage[] =
    "usage: tesmor-stand-in -listen ADDR:PORT -cert FILE -key FILE -ca FILE "
    "[-scenario FILE] [-record FILE] [-ready-file FILE]\n"
    "       tesmor-stand-in -make-pki DIR [-name HOST]\n"
    "       tesmor-stand-in -h | --help";

/// The text of -h and --help: usage, every flag, the scenario language in brief, and a trial.
extern const char kHelp[];

/// Parses the arguments after the program name; false with `err` set on an unknown flag, a
/// flag without a value, a stray argument, a missing -cert, -key or -ca when serving, a -name
/// without -make-pki, or -make-pki beside the serving flags. -h or --help anywhere sets `help`
/// and skips the other checks.
bool ParseArgs(const std::vector<std::string>& args, Options* out, std::string* err);

}  // namespace tesmor::standin

#endif  // TESMOR_STAND_IN_ARGS_H_
