// The main of every end-to-end suite: gtest's own, with the suite's status from SuiteStatus (a
// suite whose every test skipped shows in ctest as skipped, not passed).
#include <gtest/gtest.h>

#include "tests/support/suite_status.h"

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  return tesmor::testing::SuiteStatus(RUN_ALL_TESTS());
}
