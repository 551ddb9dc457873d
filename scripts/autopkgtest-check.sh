#!/usr/bin/env bash
# Runs the packages' autopkgtest (debian/tests) on this machine with the null virt server: it
# installs the built packages from DIR and the tests' other dependencies with apt, then runs
# each test from this source tree, as root (the test needs a private network namespace).
#   bash scripts/autopkgtest-check.sh [DIR]     (as root; DIR holds the .debs, build-pkg default)
set -euo pipefail
cd "$(dirname "$0")/.."
dir=${1:-build-pkg}
start=$SECONDS
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
status=0
autopkgtest --no-built-binaries --output-dir="$out/results" "$dir"/tesmor_*.deb \
  "$dir"/tesmor-stand-in_*.deb "$PWD/" -- null >"$out/log" 2>&1 || status=$?
if [ "$status" != 0 ]; then
  tail -n 60 "$out/log" >&2
  echo "autopkgtest-check: autopkgtest failed with status $status (the end of its log is above)" >&2
  exit 1
fi
grep -E '^installed +PASS' "$out/results/summary" >/dev/null || {
  cat "$out/results/summary" >&2
  echo "autopkgtest-check: the test installed did not pass" >&2
  exit 1
}
echo "autopkgtest-check: $(tr '\n' ' ' <"$out/results/summary")($((SECONDS - start)) s)"
