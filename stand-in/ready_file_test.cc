#include "stand-in/ready_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace tesmor::standin {
namespace {

class ReadyFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char dir[] = "/tmp/tesmor-ready-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    dir_ = dir;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  static std::string Read(const std::string& path) {
    std::ifstream f(path);
    std::ostringstream s;
    s << f.rdbuf();
    return s.str();
  }
  // The names in the directory: a write leaves no temporary file behind.
  std::vector<std::string> Names() const {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir_)) {
      names.push_back(e.path().filename().string());
    }
    return names;
  }

  std::string dir_;
};

TEST_F(ReadyFileTest, WrittenWholeOverALeftOverOne) {
  const std::string path = dir_ + "/ready";
  std::ofstream(path) << "127.0.0.1:1\nstale";
  std::string err;
  ASSERT_TRUE(WriteReadyFile(path, "127.0.0.1:6060", &err)) << err;
  EXPECT_EQ(Read(path), "127.0.0.1:6060\n");
  EXPECT_EQ(Names(), std::vector<std::string>{"ready"});
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
}

TEST_F(ReadyFileTest, UnwritableDirectoryIsToldAndLeavesNothing) {
  std::string err;
  EXPECT_FALSE(WriteReadyFile(dir_ + "/missing/ready", "127.0.0.1:6060", &err));
  EXPECT_EQ(err, "cannot write " + dir_ + "/missing/ready: no such file or directory");
  EXPECT_TRUE(Names().empty());
}

TEST_F(ReadyFileTest, ClearedWhetherOrNotItExists) {
  const std::string path = dir_ + "/ready";
  std::string err;
  EXPECT_TRUE(ClearReadyFile(path, &err)) << err;
  std::ofstream(path) << "127.0.0.1:6060\n";
  EXPECT_TRUE(ClearReadyFile(path, &err)) << err;
  EXPECT_FALSE(std::filesystem::exists(path));
  // A directory in its place is not a ready file to remove.
  std::filesystem::create_directory(path);
  EXPECT_FALSE(ClearReadyFile(path, &err));
  EXPECT_EQ(err.rfind("cannot remove " + path + ": ", 0), 0u) << err;
}

}  // namespace
}  // namespace tesmor::standin
