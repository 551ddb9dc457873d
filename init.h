// Deployment settings and the start-up step, shared by the client's modules.
//
// The settings are read once from the environment, falling back to build-time defaults:
//   TESMOR_SERVICE_NAME  service host name (the TLS server name and the dialled host)
//   TESMOR_CERT_DIR      root of the default certificate set (cert/client.crt, ...)
// The start-up steps run before the entry point looks at any argument: first the standard
// descriptors are made sure of, before anything is opened, then StartUp.
#ifndef TESMOR_INIT_H_
#define TESMOR_INIT_H_

#include <string>
#include <string_view>

namespace tesmor {

/// The service host name; never empty.
const std::string& ServiceName();

/// What keeps `name` from being a service host name (a port, a path, a scheme, white space),
/// e.g. "it holds ':'"; empty when it is one.
std::string HostNameProblem(std::string_view name);

/// The root of the default certificate set; never empty.
const std::string& CertDir();

/// The per-user directory ($HOME/.tesmor-api, cleaned); empty until StartUp has run.
const std::string& HomeDir();

/// Opens /dev/null on each of descriptors 0, 1 and 2 that is closed (0 for reading, 1 and 2
/// for writing), so that no file or socket opened later takes one of their numbers and gets
/// the program's output or its reads: a program started with `>&-` or as a daemon would
/// otherwise write its progress into its TLS connection. Call it first in main, before any
/// library opens anything. Ends the process with a fatal log ("open /dev/null: reason") when
/// /dev/null cannot be opened.
void OpenStandardDescriptors();

/// Makes sure the per-user directory exists. Ends the process with a fatal log when HOME is
/// unset or empty ("$HOME is not defined"), when a missing directory cannot be made
/// ("mkdir PATH: reason"), or when the service name (from TESMOR_SERVICE_NAME or the
/// build-time default) is not a host name. Missing directories are made with mode 0700.
void StartUp();

/// Cleans `path` lexically: repeated separators, "." and ".." elements, trailing separator.
std::string CleanPath(std::string_view path);

/// Makes `path` and every missing parent with `mode`; on failure returns false and sets `err`
/// to "mkdir PATH: reason" for the level that failed. Levels made before a failure stay.
bool MakeDirs(const std::string& path, unsigned mode, std::string* err);

}  // namespace tesmor

#endif  // TESMOR_INIT_H_
