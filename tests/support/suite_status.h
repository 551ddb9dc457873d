// The exit status of an end-to-end suite, so that ctest tells a suite that ran nothing from one
// that passed. Called once by each suite's main (tests/support/e2e_main.cc, stand_in_test),
// after RUN_ALL_TESTS, on the program's thread.
#ifndef TESMOR_TESTS_SUPPORT_SUITE_STATUS_H_
#define TESMOR_TESTS_SUPPORT_SUITE_STATUS_H_

namespace tesmor::testing {

/// The status a suite whose every test skipped exits with; ctest's SKIP_RETURN_CODE, which
/// shows the suite as skipped rather than passed.
inline constexpr int kSuiteSkipped = 77;

/// The suite's exit status from RUN_ALL_TESTS' `result`: a failure stays a failure; when tests
/// were skipped, 1 under TESMOR_REQUIRE_ALL=1 (CI, where every test must run; the line saying
/// so goes to standard error), else kSuiteSkipped when no test passed, else 0.
int SuiteStatus(int result);

}  // namespace tesmor::testing

#endif  // TESMOR_TESTS_SUPPORT_SUITE_STATUS_H_
