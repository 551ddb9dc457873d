// The stand-in's command line:
//   tesmor-stand-in -listen ADDR:PORT -cert FILE -key FILE -ca FILE [-scenario FILE]
//                   [-record FILE]
// Flags take one or two dashes and their value as the next argument or after '='.
#ifndef TESMOR_STAND_IN_ARGS_H_
#define TESMOR_STAND_IN_ARGS_H_

#include <string>
#include <vector>

namespace tesmor::standin {

struct Options {
  std::string listen = "127.0.0.1:6060";
  std::string cert;      // server certificate chain, PEM
  std::string key;       // its private key, PEM
  std::string ca;        // CA certificates that client certificates must chain to, PEM
  std::string scenario;  // optional scenario file
  std::string record;    // optional record file, appended to
};

inline constexpr char kUsage[] =
    "usage: tesmor-stand-in -listen ADDR:PORT -cert FILE -key FILE -ca FILE "
    "[-scenario FILE] [-record FILE]";

/// Parses the arguments after the program name; false with `err` set on an unknown flag, a
/// flag without a value, a stray argument or a missing -cert, -key or -ca.
bool ParseArgs(const std::vector<std::string>& args, Options* out, std::string* err);

}  // namespace tesmor::standin

#endif  // TESMOR_STAND_IN_ARGS_H_
