// The stand-in's -ready-file: a file that appears once the stand-in serves, so that a script
// that started it in the background can wait for it instead of racing it. It holds the address
// served ("127.0.0.1:6060\n", the port the system chose for port 0), appears whole (written
// beside it and renamed into place), is removed at start when an earlier run left one, and
// again when the stand-in stops on SIGTERM or SIGINT. Called from the stand-in's main thread.
#ifndef TESMOR_STAND_IN_READY_FILE_H_
#define TESMOR_STAND_IN_READY_FILE_H_

#include <string>

namespace tesmor::standin {

/// Removes `path` when it exists. False with `err` set ("cannot remove PATH: ...") when it
/// exists and cannot be removed.
bool ClearReadyFile(const std::string& path, std::string* err);

/// Makes `path` hold `address` and a line feed, at once: written to a new file in the same
/// directory, then renamed over `path`. False with `err` set ("cannot write PATH: ...") when the
/// directory cannot take it; nothing is left behind then.
bool WriteReadyFile(const std::string& path, const std::string& address, std::string* err);

}  // namespace tesmor::standin

#endif  // TESMOR_STAND_IN_READY_FILE_H_
