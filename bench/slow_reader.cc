// tesmor-slow-reader: a reader that keeps pausing, for bench/run.sh to put behind the client's
// standard output: it reads CHUNK bytes, sleeps PAUSE_MS milliseconds, and again, until the
// end of its input, then prints the number of bytes it read and 'x' bytes it did not expect
// ("bytes=N other=M"). While it sleeps the pipe fills and the client's writes wait, so the
// client's memory shows what flow control holds back.
//
//   tesmor-slow-reader CHUNK PAUSE_MS
//
// Exit status 0, or 1 with a line on stderr for a usage or read error.
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string_view>
#include <vector>

namespace tesmor::bench {
namespace {

bool ParseNumber(std::string_view text, uint64_t* out) {
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), *out);
  return ec == std::errc() && end == text.data() + text.size();
}

int Main(int argc, char** argv) {
  uint64_t chunk = 0, pause_ms = 0;
  if (argc != 3 || !ParseNumber(argv[1], &chunk) || !ParseNumber(argv[2], &pause_ms) ||
      chunk == 0 || chunk > (1u << 30)) {
    std::fprintf(stderr, "usage: tesmor-slow-reader CHUNK PAUSE_MS\n");
    return 1;
  }
  std::vector<char> buf(1 << 16);
  uint64_t total = 0, other = 0;
  const timespec pause{static_cast<time_t>(pause_ms / 1000),
                       static_cast<long>(pause_ms % 1000) * 1000000L};
  for (;;) {
    uint64_t left = chunk;
    while (left > 0) {
      const ssize_t n = read(STDIN_FILENO, buf.data(), std::min<uint64_t>(left, buf.size()));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        std::fprintf(stderr, "tesmor-slow-reader: read: %s\n", std::strerror(errno));
        return 1;
      }
      if (n == 0) {
        std::printf("bytes=%llu other=%llu\n", static_cast<unsigned long long>(total),
                    static_cast<unsigned long long>(other));
        return 0;
      }
      for (ssize_t i = 0; i < n; ++i) other += buf[i] != 'x';
      total += static_cast<uint64_t>(n);
      left -= static_cast<uint64_t>(n);
    }
    nanosleep(&pause, nullptr);
  }
}

}  // namespace
}  // namespace tesmor::bench

int main(int argc, char** argv) { return tesmor::bench::Main(argc, argv); }
