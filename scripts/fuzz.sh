#!/usr/bin/env bash
# Builds the libFuzzer targets with clang in build-fuzz/ and runs one target or all of them:
#   scripts/fuzz.sh [TARGET|all] [SECONDS]      (defaults: all, 20 seconds per target)
# TARGET is a name under fuzz/ (flags, params, pem, key_pair, cert_pool, proxy, response,
# grpc_frames, h2_session, service_config, scenario). Each run starts from the seeds in
# fuzz/corpus/TARGET/ (what it finds is kept in build-fuzz/corpus/TARGET/, not in the
# repository) and fails on the first crash, broken invariant, leak, sanitizer report, timeout
# or memory blow-up; the input that did it is saved in build-fuzz/findings/TARGET/ and its
# report printed. Extra libFuzzer flags may be given in FUZZ_FLAGS (e.g.
# FUZZ_FLAGS=-runs=10000000).
set -euo pipefail
cd "$(dirname "$0")/.."
which=${1:-all}
seconds=${2:-20}
jobs=$(nproc)

# libFuzzer comes with Debian's clang in libclang-rt-14-dev.
fuzzer_works() {
  echo 'extern "C" int LLVMFuzzerTestOneInput(const unsigned char*, unsigned long) { return 0; }' |
    clang++ -x c++ -fsanitize=fuzzer,address,undefined - -o /tmp/tesmor-fuzz-probe.$$ 2>/dev/null
  local ok=$?
  rm -f /tmp/tesmor-fuzz-probe.$$
  return $ok
}
if ! command -v clang++ >/dev/null || ! fuzzer_works; then
  if [ "${TESMOR_SKIP_DEPS:-}" = 1 ]; then
    echo "fuzz.sh: clang++ with libFuzzer is missing (Debian: clang libclang-rt-14-dev)" >&2
    exit 1
  fi
  export DEBIAN_FRONTEND=noninteractive
  install=(apt-get install -y --no-install-recommends clang libclang-rt-14-dev)
  "${install[@]}" || { apt-get update && "${install[@]}"; }
fi

# Protobuf is linked shared here: the client's static link only saves start-up time.
cmake -S . -B build-fuzz -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DTESMOR_FUZZ=ON -DTESMOR_WERROR=ON -DBUILD_TESTING=OFF -DTESMOR_BENCH=OFF \
  -DTESMOR_STATIC_PROTOBUF=OFF >/dev/null
cmake --build build-fuzz -j"$jobs" --target fuzz_targets

if [ "$which" = all ]; then
  targets=$(cd build-fuzz/fuzz && ls fuzz_* | sed 's/^fuzz_//' | sort)
else
  [ -x "build-fuzz/fuzz/fuzz_$which" ] || { echo "fuzz.sh: no fuzz target \"$which\"" >&2; exit 2; }
  targets=$which
fi

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-halt_on_error=1:print_stacktrace=1}
passed=0 failed=0
for t in $targets; do
  mkdir -p "build-fuzz/corpus/$t" "build-fuzz/findings/$t"
  log=build-fuzz/findings/$t/log
  # -timeout: no single input may take a parser this long; -rss_limit_mb: nor this much memory.
  # shellcheck disable=SC2086
  if "build-fuzz/fuzz/fuzz_$t" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
      -print_final_stats=1 -artifact_prefix="build-fuzz/findings/$t/" ${FUZZ_FLAGS:-} \
      "build-fuzz/corpus/$t" "fuzz/corpus/$t" >"$log" 2>&1; then
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")
    last=$(grep -E '^#[0-9]+' "$log" | tail -1 | grep -oE 'cov: [0-9]+ ft: [0-9]+' || true)
    echo "fuzz $t: ok, ${runs:-?} runs in ${seconds} s, $last"
    passed=$((passed + 1))
  else
    echo "fuzz $t: FAILED; the report (input kept in build-fuzz/findings/$t/):"
    grep -v -E '^#[0-9]+' "$log" | tail -60
    failed=$((failed + 1))
  fi
done
echo "fuzz: $passed passed, $failed failed"
[ "$failed" = 0 ]
