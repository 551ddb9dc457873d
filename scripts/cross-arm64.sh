#!/usr/bin/env bash
# Cross-builds both Debian packages for arm64 with Debian's multiarch cross toolchain
# (dpkg-buildpackage -a arm64, crossbuild-essential-arm64, the Build-Depends as :arm64), then
# runs on this amd64 machine, under qemu-user, the client's unit tests (a cross-built test
# tree) and one commit by the arm64 client against the native stand-in.
#   bash scripts/cross-arm64.sh    (as root on Debian 12 amd64; TESMOR_SKIP_DEPS=1 skips apt)
# The packages land in build-pkg-arm64/, the test tree in build-arm64/. The native stand-in is
# the installed one, else the one in build-pkg/ (scripts/package.sh).
set -euo pipefail
cd "$(dirname "$0")/.."
fail() { echo "cross-arm64: $*" >&2; exit 1; }
triplet=aarch64-linux-gnu
# The arm64 programs run on the arm64 C library of the multiarch packages (libc6:arm64, in
# /lib/aarch64-linux-gnu beside the arm64 libraries they link), loader included: "-L /" keeps
# qemu from taking the loader from elsewhere. The cross toolchain's copy in /usr/$triplet
# (libc6-arm64-cross) is a build of its own (2.36-8cross1 against 2.36-9+deb12u15 on Debian 12)
# and must not be mixed with it: the loader and libc.so.6 share the private _rtld_global, 4512
# bytes in one and 4520 in the other. With that loader, this libc.so.6 reads the thread-stack
# lists 8 bytes off and walks garbage for ever: the first pthread_create spun (the client
# before it resolved the service name, the DNS tests when their responder started), and so
# did the child of a death test's fork (or it aborted).
qemu=(qemu-aarch64 -L /)
total=$SECONDS

if [ "${TESMOR_SKIP_DEPS:-}" != 1 ]; then
  start=$SECONDS
  export DEBIAN_FRONTEND=noninteractive
  dpkg --add-architecture arm64
  apt-get update >/dev/null
  apt-get install -y --no-install-recommends crossbuild-essential-arm64 qemu-user debhelper \
    >/dev/null
  # The Build-Depends of debian/control for arm64 (tools stay amd64: they are Multi-Arch:
  # foreign), and GoogleTest for the unit tests.
  apt-get build-dep -y -a arm64 --no-install-recommends "$PWD" >/dev/null
  apt-get install -y --no-install-recommends libc6:arm64 libgtest-dev:arm64 libgmock-dev:arm64 \
    >/dev/null
  echo "cross-arm64: cross toolchain and arm64 libraries installed in $((SECONDS - start)) s"
fi

# The packages, arch-dependent binaries alone.
start=$SECONDS
TESMOR_PKG_OUT=build-pkg-arm64 bash scripts/package.sh -a arm64 -B >/dev/null
for deb in build-pkg-arm64/tesmor_*_arm64.deb build-pkg-arm64/tesmor-stand-in_*_arm64.deb; do
  [ -f "$deb" ] || fail "no $deb"
  [ "$(dpkg-deb --field "$deb" Architecture)" = arm64 ] || fail "$deb is not for arm64"
done
echo "cross-arm64: packages built in $((SECONDS - start)) s:" build-pkg-arm64/*_arm64.deb
echo "cross-arm64: the client's Static-Built-Using: $(dpkg-deb --field build-pkg-arm64/tesmor_*_arm64.deb Static-Built-Using)"

# The client's unit tests, cross-built and run under qemu. Tests are listed when ctest would
# run them (PRE_TEST), not after each link, so the build itself runs no arm64 program.
start=$SECONDS
unit_tests=(init_test flags_test params_test connection_test service_config_test util_test)
cmake -S . -B build-arm64 -DCMAKE_SYSTEM_NAME=Linux -DCMAKE_SYSTEM_PROCESSOR=aarch64 \
  -DCMAKE_CXX_COMPILER=$triplet-g++ -DPKG_CONFIG_EXECUTABLE=/usr/bin/$triplet-pkg-config \
  -DCMAKE_CROSSCOMPILING_EMULATOR="$(IFS=';'; echo "${qemu[*]}")" \
  -DCMAKE_GTEST_DISCOVER_TESTS_DISCOVERY_MODE=PRE_TEST \
  -DBUILD_TESTING=ON -DTESMOR_BENCH=OFF -DTESMOR_WERROR=ON >/dev/null
nice cmake --build build-arm64 -j"$(nproc)" --target "${unit_tests[@]}" >build-arm64/build.log 2>&1 ||
  { tail -n 40 build-arm64/build.log >&2; fail "the unit tests did not build"; }
echo "cross-arm64: unit tests built in $((SECONDS - start)) s"
# Every test runs; a test that needs what qemu-user cannot give would be left out here
# (test=-Filter), with its reason.
declare -A skip=()
start=$SECONDS
failed=()
for test in "${unit_tests[@]}"; do
  file build-arm64/$test | grep -q 'ARM aarch64' || fail "build-arm64/$test is not an arm64 program"
  filter=${skip[$test]:-*}
  # In private network and mount namespaces, as CTest runs them (the DNS tests that need
  # port 53 and their own /etc/resolv.conf run too).
  if (cd build-arm64 && ../tests/support/with-private-dns.sh timeout -k 10 600 "${qemu[@]}" \
        "./$test" --gtest_brief=1 --gtest_filter="$filter") >"build-arm64/$test.out" 2>&1; then
    echo "cross-arm64: $test ($filter): $(grep -E '^\[  PASSED  \]' "build-arm64/$test.out")"
  else
    grep -E '^\[  FAILED  \]|Failure|exception' "build-arm64/$test.out" >&2 || tail -n 5 "build-arm64/$test.out" >&2
    echo "cross-arm64: $test failed under qemu (build-arm64/$test.out)" >&2
    failed+=("$test")
  fi
done
echo "cross-arm64: unit tests ran in $((SECONDS - start)) s"

# One commit: the arm64 client from its package, under qemu, against the native stand-in.
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
stand_in=$(command -v tesmor-stand-in || true)
if [ -z "$stand_in" ]; then
  native=(build-pkg/tesmor-stand-in_*_amd64.deb)
  [ -f "${native[0]}" ] || fail "no native stand-in: install it or run scripts/package.sh first"
  dpkg-deb -x "${native[0]}" "$work/native"
  stand_in=$work/native/usr/bin/tesmor-stand-in
fi
dpkg-deb -x build-pkg-arm64/tesmor_*_arm64.deb "$work/arm64"
client=$work/arm64/usr/bin/tesmor
file "$client" | grep -q 'ARM aarch64' || fail "the packaged client is not an arm64 program"
"$stand_in" -make-pki "$work/pki" >/dev/null
# The stand-in ends with the script however the client does: left running, it would hold the
# output pipe open and the script would wait for it for ever.
cat >"$work/run.sh" <<RUN
set -euo pipefail
ip link set lo up
"$stand_in" -listen 127.0.0.1:6060 -cert "$work/pki/server/server.crt" \
  -key "$work/pki/server/server.key" -ca "$work/pki/cert/root_ca.crt" >"$work/stand-in.out" &
trap "kill \$! 2>/dev/null" EXIT
for _ in \$(seq 100); do grep -q listening "$work/stand-in.out" 2>/dev/null && break; sleep 0.1; done
HOME="$work" TESMOR_CERT_DIR="$work/pki" TESMOR_SERVICE_NAME=localhost \
  TESMOR_API_KEY=3f2b8c1e-9a4d-4e6f-8b7a-1c2d3e4f5a6b \
  timeout -k 10 120 ${qemu[*]} "$client" commit -param '{"containerId":"containerd://c1","image":"example/app:1"}'
RUN
out=$(unshare -n bash "$work/run.sh" 2>&1) || fail "the arm64 client's commit failed: $out"
grep -q '^Committing container: c1 -> example/app:1$' <<<"$out" || fail "no commit: $out"
echo "cross-arm64: the arm64 client committed against the native stand-in"
[ "${#failed[@]}" = 0 ] || fail "unit tests failed on arm64: ${failed[*]} ($((SECONDS - total)) s)"
echo "cross-arm64: ok in $((SECONDS - total)) s"
