#!/usr/bin/env bash
# Installs the build dependencies, builds, and runs the whole test suite: once in a plain
# build (build/) and once under AddressSanitizer + UndefinedBehaviorSanitizer (build-asan/).
# Both builds treat compiler warnings as errors, and turn the tests on even where an earlier
# configure turned them off. A test that cannot run here (no root, no namespaces) shows as
# skipped; with TESMOR_REQUIRE_ALL=1 (CI, as root with namespaces) any skipped test fails the
# run: inside an end-to-end suite (its main fails it) and in ctest's own list.
set -euo pipefail
cd "$(dirname "$0")/.."
[ "${TESMOR_SKIP_DEPS:-}" = 1 ] || bash scripts/deps.sh
jobs=$(nproc)
# suite DIR: runs the tests of the build in DIR.
suite() {
  local log
  log=$(mktemp)
  (cd "$1" && ctest --output-on-failure --no-tests=error -j"$jobs") | tee "$log"
  if [ "${TESMOR_REQUIRE_ALL:-}" = 1 ] && grep -q '(Skipped)$' "$log"; then
    echo "test.sh: TESMOR_REQUIRE_ALL=1, but ctest skipped tests in $1 (listed above)" >&2
    rm -f "$log"
    return 1
  fi
  rm -f "$log"
}
cmake -S . -B build -DBUILD_TESTING=ON -DTESMOR_WERROR=ON
cmake --build build -j"$jobs"
suite build
cmake -S . -B build-asan -DBUILD_TESTING=ON -DTESMOR_WERROR=ON -DTESMOR_SANITIZE=ON \
  -DCMAKE_BUILD_TYPE=Debug
cmake --build build-asan -j"$jobs"
suite build-asan
