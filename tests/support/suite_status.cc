/*
 * Turns googletest's global counters, final once the tests have run, into a process exit status,
 * letting a failed run's own code through untouched.
 */
#include "tests/support/suite_status.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace tesmor::testing {

int SuiteStatus(int result) {
  const ::testing::UnitTest& unit = *::testing::UnitTest::GetInstance();
  const int skipped = unit.skipped_test_count();
  if (result != 0 || skipped == 0) return result;
  const char* require_all = std::getenv("TESMOR_REQUIRE_ALL");
  if (require_all != nullptr && std::string(require_all) == "1") {
    std::fprintf(stderr,
                 "%d of %d tests skipped (listed above), and TESMOR_REQUIRE_ALL=1 "
                 "wants every test to run\n",
                 skipped, unit.test_to_run_count());
    return 1;
  }
  // Three skipped and one passed gives 0; three skipped and none passed gives 77.
  return unit.successful_test_count() == 0 ? kSuiteSkipped : 0;
}

}  // namespace tesmor::testing
