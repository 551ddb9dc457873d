// The lock's rules of link.h that a test can hold without a connection.
#include "cmd/client/transport/link.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "cmd/client/transport/trace.h"

namespace tesmor {
namespace {

using namespace std::chrono_literals;

// With standard error a pipe nobody reads (TESMOR_TRACE=1 ... 2>&1 | less, the pager waiting),
// a trace line met under the lock must not keep the lock held while its write waits: the
// link's thread needs the lock to answer the service's PINGs.
TEST(Locked, TraceLinesAreWrittenAfterTheLockIsReleased) {
  int pipe_fds[2];
  ASSERT_EQ(pipe2(pipe_fds, O_NONBLOCK), 0);
  const std::string fill(4096, 'x');
  while (write(pipe_fds[1], fill.data(), fill.size()) > 0) {
  }
  ASSERT_EQ(fcntl(pipe_fds[1], F_SETFL, 0), 0);  // writes now block, as a terminal's would
  const int saved_stderr = dup(STDERR_FILENO);
  ASSERT_EQ(dup2(pipe_fds[1], STDERR_FILENO), STDERR_FILENO);
  trace_internal::on = true;

  LinkLock lock;
  std::thread reader([&] {
    Locked locked(&lock);
    TraceMessage(1, 100);  // blocks in its write once the lock is released
  });
  bool free = false;
  for (auto waited = 0ms; waited < 5s && !free; waited += 10ms) {
    std::this_thread::sleep_for(10ms);
    if (lock.mu.try_lock()) {
      lock.mu.unlock();
      free = true;
    }
  }
  // Unblock the write, then put everything back.
  char drain[65536];
  while (read(pipe_fds[0], drain, sizeof drain) == static_cast<ssize_t>(sizeof drain)) {
  }
  reader.join();
  trace_internal::on = false;
  dup2(saved_stderr, STDERR_FILENO);
  close(saved_stderr);
  close(pipe_fds[0]);
  close(pipe_fds[1]);
  EXPECT_TRUE(free) << "the lock stayed held while a trace line waited to be written";
}

}  // namespace
}  // namespace tesmor
