#!/usr/bin/env bash
# Builds the transport's tests under ThreadSanitizer (build-tsan/, -DTESMOR_TSAN=ON) and runs
# them; any report fails the run. The transport's own threads run inside the unit tests and
# connect_e2e_test, which link it: they run with halt_on_error, so the first report ends them.
# Then a few end-to-end tests run the TSan-built client against the stand-in and the test
# servers: the client holds its options built in (tests/support/tsan_client_options.cc), as
# the tests hand it an environment of their own. The test programs and the servers they start
# run with reports turned off: the stand-in runs on Debian's gRPC and abseil, which are not
# built with ThreadSanitizer, so it cannot see their locks and reports what they guard.
#   tsan.sh            (after scripts/deps.sh)
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)
[ "$jobs" -le 8 ] || jobs=8
# The programs that run the transport in their own process, then the end-to-end suites.
in_process=(connection_test service_config_test connect_e2e_test)
e2e_tests=(commit_e2e_test push_e2e_test proxy_e2e_test tls_e2e_test trace_e2e_test)
cmake -S . -B build-tsan -DBUILD_TESTING=ON -DTESMOR_WERROR=ON -DTESMOR_TSAN=ON \
  -DTESMOR_BENCH=OFF
cmake --build build-tsan -j"$jobs" --target "${in_process[@]}" "${e2e_tests[@]}"

support=$PWD/tests/support
# Each test program under the wrapper that ctest gives it (tests/CMakeLists.txt,
# cmd/client/CMakeLists.txt).
wrapper() {
  case $1 in
    service_config_test | trace_e2e_test) echo "$support/with-private-dns.sh" ;;
    *_e2e_test) echo "$support/in-netns.sh" ;;
    *) echo env ;;
  esac
}
run() {
  local options=$1 test=$2 start=$SECONDS
  if ! (cd build-tsan && TSAN_OPTIONS=$options "$(wrapper "$test")" "./$test" \
          >"$test.tsan.log" 2>&1); then
    cat "build-tsan/$test.tsan.log"
    echo "tsan: $test failed (build-tsan/$test.tsan.log)" >&2
    exit 1
  fi
  # A report that did not halt (one raised while the program was ending) still fails.
  if grep -q "WARNING: ThreadSanitizer" "build-tsan/$test.tsan.log"; then
    cat "build-tsan/$test.tsan.log"
    echo "tsan: $test has a ThreadSanitizer report (build-tsan/$test.tsan.log)" >&2
    exit 1
  fi
  echo "tsan: $test passed in $((SECONDS - start)) s"
}
for test in "${in_process[@]}"; do run "halt_on_error=1:exitcode=66" "$test"; done
for test in "${e2e_tests[@]}"; do run "report_bugs=0" "$test"; done
echo "tsan: ${#in_process[@]} + ${#e2e_tests[@]} test programs, no report"
