#!/usr/bin/env bash
# Builds the Debian packages in build-pkg/: a Release build of the client and the stand-in
# without tests or benchmarks, with Debian's hardening flags, then CPack.
#   bash scripts/package.sh    ->  build-pkg/tesmor_<version>_<arch>.deb
#                                  build-pkg/tesmor-stand-in_<version>_<arch>.deb
# Needs the build dependencies (scripts/deps.sh) and dpkg-dev. Extra arguments go to the
# configure step (e.g. -DTESMOR_DEFAULT_SERVICE_NAME=svc.example.com).
set -euo pipefail
cd "$(dirname "$0")/.."
build=build-pkg
# The flags Debian builds its own packages with (dpkg-buildflags), with every hardening
# feature turned on: on Debian 12 that is the stack protector, _FORTIFY_SOURCE=2, format-string
# checks, read-only relocations and immediate binding (bindnow); the compiler makes
# position-independent executables by default. The Release build's -O3 comes after -O2.
export DEB_BUILD_MAINT_OPTIONS=hardening=+all
cxxflags="$(dpkg-buildflags --get CPPFLAGS) $(dpkg-buildflags --get CXXFLAGS)"
ldflags=$(dpkg-buildflags --get LDFLAGS)
# The changelog's date: the last commit's, so that the same tree makes the same packages.
if [ -z "${SOURCE_DATE_EPOCH:-}" ] && git rev-parse --git-dir >/dev/null 2>&1; then
  SOURCE_DATE_EPOCH=$(git log -1 --format=%ct)
  export SOURCE_DATE_EPOCH
fi
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF -DTESMOR_BENCH=OFF \
  -DTESMOR_STAND_IN=ON -DTESMOR_WERROR=ON -DCMAKE_CXX_FLAGS="$cxxflags" \
  -DCMAKE_EXE_LINKER_FLAGS="$ldflags" -DCMAKE_SHARED_LINKER_FLAGS="$ldflags" \
  -DCMAKE_STRIP="$PWD/cmake/strip.sh" "$@"
cmake --build "$build" -j"$(nproc)"
rm -f "$build"/*.deb
(cd "$build" && cpack -G DEB)
debs=("$PWD/$build"/*.deb)
[ "${#debs[@]}" = 2 ] || { echo "package: expected two packages, got: ${debs[*]}" >&2; exit 1; }
printf '%s\n' "${debs[@]}"
