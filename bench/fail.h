// How the benchmark's TLS programs give up: one line on standard error, status 1.
#ifndef TESMOR_BENCH_FAIL_H_
#define TESMOR_BENCH_FAIL_H_

#include <openssl/err.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

namespace tesmor::bench {

/// Writes "PROGRAM: WHAT" and, when OpenSSL has one queued, ": " and its first error, then
/// exits with status 1.
[[noreturn]] inline void FailAs(const char* program, const std::string& what) {
  std::string line = std::string(program) + ": " + what;
  const unsigned long e = ERR_get_error();
  if (e != 0) {
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    line += ": ";
    line += buf;
  }
  line += "\n";
  (void)!write(STDERR_FILENO, line.data(), line.size());
  std::exit(1);
}

}  // namespace tesmor::bench

#endif  // TESMOR_BENCH_FAIL_H_
