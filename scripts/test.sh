#!/usr/bin/env bash
# Installs the build dependencies, builds, and runs the whole test suite: once in a plain
# build (build/) and once under AddressSanitizer + UndefinedBehaviorSanitizer (build-asan/).
# Both builds treat compiler warnings as errors, and turn the tests on even where an earlier
# configure turned them off.
set -euo pipefail
cd "$(dirname "$0")/.."
[ "${TESMOR_SKIP_DEPS:-}" = 1 ] || bash scripts/deps.sh
jobs=$(nproc)
cmake -S . -B build -DBUILD_TESTING=ON -DTESMOR_WERROR=ON
cmake --build build -j"$jobs"
(cd build && ctest --output-on-failure --no-tests=error -j"$jobs")
cmake -S . -B build-asan -DBUILD_TESTING=ON -DTESMOR_WERROR=ON -DTESMOR_SANITIZE=ON \
  -DCMAKE_BUILD_TYPE=Debug
cmake --build build-asan -j"$jobs"
(cd build-asan && ctest --output-on-failure --no-tests=error -j"$jobs")
