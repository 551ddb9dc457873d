/*
 * Reads real files, a directory, a device and a pipe through ReadWholeFile and compares the
 * contents, the exact error text and the error number. The first test covers ordinary reads and
 * failures to open or read; the second covers sizes at and past kMaxReadFileSize. Each builds its
 * own temporary directory and removes it at the end.
 */
#include "pkg/util/read_file.h"

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <unistd.h>

#include <gtest/gtest.h>

namespace tesmor {
namespace {

TEST(ReadWholeFile, ContentsAndErrors) {
  char tmpl[] = "/tmp/read-file-test-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  const std::string file = dir + "/f";
  // 100000 bytes take at least seven reads of the 16384-byte buffer, so the pieces must be joined
  // in order. The zero byte at 70000 shows that the contents are not cut as a C string would be.
  std::string big(100000, 'x');
  big[70000] = '\0';
  std::ofstream(file, std::ios::binary) << big;
  std::ofstream(dir + "/empty").flush();

  struct Case {
    std::string path;
    std::string want;  // contents, or the error text
    int want_errnum;   // 0 when the read succeeds
  } cases[] = {
      {file, big, 0},
      {dir + "/empty", "", 0},
      {dir + "/missing", "open " + dir + "/missing: no such file or directory", ENOENT},
      {dir, "read " + dir + ": is a directory", EISDIR},
      {file + "/x", "open " + file + "/x: not a directory", ENOTDIR},
  };
  for (const auto& c : cases) {
    // The output is assigned after the last read succeeds, so a failure must leave this marker in
    // place.
    std::string out = "untouched", err;
    int errnum = 0;
    bool ok = ReadWholeFile(c.path, &out, &err, &errnum);
    EXPECT_EQ(ok, c.want_errnum == 0) << c.path;
    EXPECT_EQ(ok ? out : err, c.want) << c.path;
    if (!ok) {
      EXPECT_EQ(out, "untouched") << c.path;
    }
    EXPECT_EQ(errnum, c.want_errnum) << c.path;
  }
  std::filesystem::remove_all(dir);
}

// Past the bound a read fails alike for a regular file (known by its size) and for an endless
// device; exactly the bound is still read; a pipe is read as it comes (`-ca <(...)`).
TEST(ReadWholeFile, SizeBound) {
  char tmpl[] = "/tmp/read-file-test-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  const std::string too_large = "file is larger than 16 MiB";
  ASSERT_EQ(kMaxReadFileSize, size_t{16} << 20);
  // Both size checks use "greater than": 16777216 bytes pass, 16777217 fail. resize_file extends
  // the empty file with zero bytes, so the test writes no data itself.
  for (size_t size : {kMaxReadFileSize, kMaxReadFileSize + 1}) {
    const std::string file = dir + "/sparse";
    std::ofstream(file, std::ios::binary).flush();
    std::filesystem::resize_file(file, size);
    std::string out, err;
    int errnum = 0;
    bool ok = ReadWholeFile(file, &out, &err, &errnum);
    EXPECT_EQ(ok, size == kMaxReadFileSize) << size;
    if (ok) {
      EXPECT_EQ(out.size(), size);
    } else {
      EXPECT_EQ(err, "read " + file + ": " + too_large);
      EXPECT_EQ(errnum, EFBIG);
    }
  }

  std::string out = "untouched", err;
  int errnum = 0;
  // A device is not a regular file, so the check by size is skipped and the read loop itself must
  // stop, once it holds 16777217 bytes.
  EXPECT_FALSE(ReadWholeFile("/dev/zero", &out, &err, &errnum));
  EXPECT_EQ(err, "read /dev/zero: " + too_large);
  EXPECT_EQ(errnum, EFBIG);
  EXPECT_EQ(out, "untouched");

  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  const std::string text = "-----BEGIN CERTIFICATE-----\nMAMCAQE=\n-----END CERTIFICATE-----\n";
  // Nobody reads yet, so the text must fit in the pipe's buffer or this write would block.
  ASSERT_EQ(write(fds[1], text.data(), text.size()), static_cast<ssize_t>(text.size()));
  // With the write end left open, the reader would never see the end of the pipe and would hang.
  close(fds[1]);
  EXPECT_TRUE(ReadWholeFile("/dev/fd/" + std::to_string(fds[0]), &out, &err));
  EXPECT_EQ(out, text);
  close(fds[0]);
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace tesmor
