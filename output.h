// Output items of the program: each is written to its stream with one unbuffered write
// (looping only on short writes), at once. A failed write is ignored; a write to a closed
// pipe ends the process through SIGPIPE, whose default action the program keeps.
#ifndef TESMOR_OUTPUT_H_
#define TESMOR_OUTPUT_H_

#include <string_view>
#include <sys/uio.h>
#include <vector>

namespace tesmor {

/// Writes `text` to standard output; errors other than SIGPIPE are ignored.
void WriteStdout(std::string_view text);

/// Writes `text` to standard error; errors other than SIGPIPE are ignored.
void WriteStderr(std::string_view text);

/// Writes `text` to file descriptor `fd`; errors other than SIGPIPE are ignored.
void WriteFd(int fd, std::string_view text);

/// Writes the pieces, in order, to file descriptor `fd` as one item (one writev, more only
/// for short writes); errors other than SIGPIPE are ignored. `pieces` is used up.
void WritePieces(int fd, std::vector<iovec>* pieces);

}  // namespace tesmor

#endif  // TESMOR_OUTPUT_H_
