#include "pkg/util/read_file.h"

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

namespace tesmor {
namespace {

TEST(ReadWholeFile, ContentsAndErrors) {
  char tmpl[] = "/tmp/read-file-test-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  const std::string file = dir + "/f";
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

}  // namespace
}  // namespace tesmor
