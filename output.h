// Output items of the program: each is written to its stream with one unbuffered write
// (looping only on short writes), at once. A failed write is ignored; a write to a closed
// pipe ends the process through SIGPIPE, whose default action the program keeps.
#ifndef TESMOR_OUTPUT_H_
#define TESMOR_OUTPUT_H_

#include <string_view>

namespace tesmor {

/// Writes `text` to standard output; errors other than SIGPIPE are ignored.
void WriteStdout(std::string_view text);

/// Writes `text` to standard error; errors other than SIGPIPE are ignored.
void WriteStderr(std::string_view text);

/// Writes `text` to file descriptor `fd`; errors other than SIGPIPE are ignored.
void WriteFd(int fd, std::string_view text);

}  // namespace tesmor

#endif  // TESMOR_OUTPUT_H_
