#include "init.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <vector>

namespace tesmor {
namespace {

TEST(HostNameProblem, Cases) {
  EXPECT_EQ(HostNameProblem("svc.example.com"), "");
  EXPECT_EQ(HostNameProblem("localhost"), "");
  EXPECT_EQ(HostNameProblem("10.0.0.1"), "");
  EXPECT_EQ(HostNameProblem("localhost:6061"), "it holds ':'");
  EXPECT_EQ(HostNameProblem("https://svc"), "it holds ':'");
  EXPECT_EQ(HostNameProblem("svc/api"), "it holds '/'");
  EXPECT_EQ(HostNameProblem("svc "), "it holds white space");
}

TEST(CleanPath, Cases) {
  struct Case { const char* in; const char* want; } cases[] = {
      {"/home/u/.tesmor-api", "/home/u/.tesmor-api"},
      {"/home//u///.tesmor-api", "/home/u/.tesmor-api"},
      {"/home/./u/.tesmor-api", "/home/u/.tesmor-api"},
      {"/home/x/../u/.tesmor-api", "/home/u/.tesmor-api"},
      {"/../.tesmor-api", "/.tesmor-api"},
      {"//.tesmor-api", "/.tesmor-api"},
      {"rel/.tesmor-api", "rel/.tesmor-api"},
      {"./.tesmor-api", ".tesmor-api"},
      {"../.tesmor-api", "../.tesmor-api"},
      {"a/../../.tesmor-api", "../.tesmor-api"},
      {"/home/u/", "/home/u"},
  };
  for (const auto& c : cases) EXPECT_EQ(CleanPath(c.in), c.want) << c.in;
}

// In a child: closes `closed`, runs OpenStandardDescriptors and exits 0 when every standard
// descriptor is open afterwards (the closed ones on /dev/null with the right access mode, the
// others untouched) and the next descriptor opened lands above them; another status says
// which check failed.
[[noreturn]] void CheckStandardDescriptors(const std::vector<int>& closed) {
  for (int fd : closed) ::close(fd);
  struct stat before[3] = {};
  for (int fd = 0; fd <= 2; ++fd) ::fstat(fd, &before[fd]);
  OpenStandardDescriptors();
  struct stat null_device = {};
  ::stat("/dev/null", &null_device);
  for (int fd = 0; fd <= 2; ++fd) {
    struct stat after = {};
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fstat(fd, &after) != 0) std::_Exit(10 + fd);
    const bool was_closed = std::find(closed.begin(), closed.end(), fd) != closed.end();
    const struct stat& want = was_closed ? null_device : before[fd];
    if (after.st_dev != want.st_dev || after.st_ino != want.st_ino) std::_Exit(20 + fd);
    if (was_closed && (flags & O_ACCMODE) != (fd == 0 ? O_RDONLY : O_WRONLY)) std::_Exit(30 + fd);
  }
  if (::open("/dev/null", O_RDONLY) <= 2) std::_Exit(40);
  std::_Exit(0);
}

// Closed standard descriptors get /dev/null, so that the next file or socket opened cannot
// take their numbers; open ones are left as they are.
TEST(OpenStandardDescriptors, FillsTheClosedOnesOnly) {
  const std::vector<int> cases[] = {{0}, {1}, {2}, {0, 2}, {0, 1, 2}, {}};
  for (const auto& closed : cases) {
    EXPECT_EXIT(CheckStandardDescriptors(closed), ::testing::ExitedWithCode(0), "")
        << ::testing::PrintToString(closed);
  }
}

}  // namespace
}  // namespace tesmor
