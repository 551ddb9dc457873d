#include "init.h"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace tesmor
