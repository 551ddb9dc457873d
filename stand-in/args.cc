#include "stand-in/args.h"

#include <algorithm>
#include <utility>

namespace tesmor::standin {

// Neighbouring literals join into one string, so a printed line ends only where \n stands, and a
// doubled backslash prints as one.
const char kHelp[] =
    "tesmor-stand-in: plays the tesmor container-image service for tests and demos.\n"
    "\n"
    "  tesmor-stand-in -listen ADDR:PORT -cert FILE -key FILE -ca FILE [-scenario FILE] "
    "[-record FILE]\n"
    "                  [-ready-file FILE]\n"
    "  tesmor-stand-in -make-pki DIR [-name HOST]\n"
    "\n"
    "Serves CommitStream and PushStream over gRPC with TLS, requiring a client certificate\n"
    "that chains to -ca, and answers each call from the scenario file. It writes\n"
    "\"listening on ADDR:PORT\" once it serves, and runs until SIGTERM or SIGINT.\n"
    "\n"
    "  -listen ADDR:PORT  address and port to serve on (default 127.0.0.1:6060; port 0 picks one)\n"
    "  -cert FILE         the server's certificate chain, PEM\n"
    "  -key FILE          its private key, PEM\n"
    "  -ca FILE           the CA certificates that client certificates must chain to, PEM\n"
    "  -scenario FILE     what to answer, call by call (without it: a believable success)\n"
    "  -record FILE       append one line per call: the request, api-key, authorization,\n"
    "                     authority and client subject; it holds passwords, so it is made 0600\n"
    "  -ready-file FILE   once serving, make FILE holding \"ADDR:PORT\" (removed at start and\n"
    "                     on SIGTERM or SIGINT): a script waits for it before starting clients\n"
    "  -make-pki DIR      make a development PKI in DIR and exit: DIR/cert/ holds the client's\n"
    "                     set (use DIR as TESMOR_CERT_DIR), DIR/server/ the stand-in's pair\n"
    "  -name HOST         with -make-pki: the host the server certificate is for (localhost)\n"
    "  -h, --help         this text\n"
    "\n"
    "A scenario file holds one script per call, in order; the last one repeats:\n"
    "  commit | push          begins the script of the next CommitStream or PushStream call\n"
    "  send CODE TEXT         commit: a response with code CODE and msg TEXT\n"
    "  send TEXT              push: a response with msg TEXT\n"
    "  sendn N [CODE]         a response whose msg is N bytes of 'x'\n"
    "  sleep MS               pause MS milliseconds\n"
    "  end ok | end status CODE DESC | end cancel | end exit\n"
    "TEXT may hold \\n \\r \\t \\\\ \\xHH; CODE of a status is 0-16 or a name (Unavailable).\n"
    "Lines starting with # are comments.\n"
    "\n"
    "A trial:\n"
    "  tesmor-stand-in -make-pki ~/tesmor-trial\n"
    "  tesmor-stand-in -cert ~/tesmor-trial/server/server.crt "
    "-key ~/tesmor-trial/server/server.key \\\n"
    "    -ca ~/tesmor-trial/cert/root_ca.crt -ready-file ~/tesmor-trial/ready &\n"
    "  timeout 10 sh -c 'until [ -e ~/tesmor-trial/ready ]; do sleep 0.1; done'\n"
    "  TESMOR_CERT_DIR=~/tesmor-trial TESMOR_API_KEY=$(cat /proc/sys/kernel/random/uuid) \\\n"
    "    tesmor commit -param '{\"containerId\":\"c1\",\"image\":\"example/app:1\"}'\n"
    "\n"
    "man tesmor-stand-in tells the whole scenario language, the record format and a CI "
    "example.\n";

bool ParseArgs(const std::vector<std::string>& args, Options* out, std::string* err) {
  // Looked for ahead of the parsing, so help wins over errors elsewhere and even over a flag's
  // value: "-cert -h" asks for help.
  if (std::any_of(args.begin(), args.end(), [](const std::string& a) {
        return a == "-h" || a == "--help" || a == "-help" || a == "--h";
      })) {
    out->help = true;
    return true;
  }
  // Whether -listen was typed is noted apart from its text, since `out->listen` may hold an
  // address before parsing.
  bool listen_given = false;
  std::pair<const char*, std::string*> flags[] = {
      {"listen", &out->listen},     {"cert", &out->cert},     {"key", &out->key},
      {"ca", &out->ca},             {"scenario", &out->scenario}, {"record", &out->record},
      {"ready-file", &out->ready_file}, {"make-pki", &out->make_pki}, {"name", &out->name}};
  for (size_t i = 0; i < args.size(); ++i) {
    std::string arg = args[i];
    // One dash or two mean the same: "-cert" gives 1 and "--cert" gives 2, while "cert", a bare
    // "-" and a bare "--" are refused.
    size_t dashes = arg.rfind("--", 0) == 0 ? 2 : arg.rfind("-", 0) == 0 ? 1 : 0;
    if (dashes == 0 || arg.size() == dashes) {
      *err = "unexpected argument \"" + arg + "\"";
      return false;
    }
    std::string name = arg.substr(dashes);
    std::string value;
    bool has_value = false;
    // Splits at the first '=', so "-cert=a=b" has the value "a=b", and "-cert=" has an empty one
    // and does not take the next argument.
    if (size_t eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
      has_value = true;
    }
    std::string* target = nullptr;
    for (auto& [flag, field] : flags) {
      if (name == flag) target = field;
    }
    if (target == nullptr) {
      *err = "unknown flag -" + name;
      return false;
    }
    if (!has_value) {
      // The next argument is taken whatever it looks like: in "-cert -key", "-key" becomes the
      // value of cert. A flag given twice keeps its last value.
      if (++i == args.size()) {
        *err = "flag -" + name + " needs a value";
        return false;
      }
      value = args[i];
    }
    *target = value;
    if (target == &out->listen) listen_given = true;
  }
  if (!out->make_pki.empty()) {
    // Apart from listen, a flag counts as given when its value is not empty, so "-cert=" passes.
    // The order of the list decides which flag the message names.
    for (auto [flag, given] : {std::pair{"listen", listen_given}, {"cert", !out->cert.empty()},
                               {"key", !out->key.empty()}, {"ca", !out->ca.empty()},
                               {"scenario", !out->scenario.empty()},
                               {"record", !out->record.empty()},
                               {"ready-file", !out->ready_file.empty()}}) {
      if (given) {
        *err = std::string("-make-pki makes a PKI and exits; -") + flag + " belongs to serving";
        return false;
      }
    }
    // Returns ahead of the serving checks, so cert, key and ca are not required when making a PKI.
    return true;
  }
  if (!out->name.empty()) {
    *err = "-name goes with -make-pki";
    return false;
  }
  // An empty value counts as missing here, so "-cert=" is refused like no -cert at all.
  for (auto [flag, field] : {std::pair{"cert", out->cert}, {"key", out->key}, {"ca", out->ca}}) {
    if (field.empty()) {
      *err = std::string("-") + flag + " is required (tesmor-stand-in -make-pki DIR makes a set)";
      return false;
    }
  }
  // Only the presence of a colon is checked; the address and the port are not parsed here.
  if (out->listen.rfind(':') == std::string::npos) {
    *err = "-listen needs ADDR:PORT";
    return false;
  }
  return true;
}

}  // namespace tesmor::standin
