#!/usr/bin/env bash
# Builds the Debian packages in build-pkg/: a Release build of the client and the stand-in
# without tests or benchmarks, then CPack.
#   bash scripts/package.sh    ->  build-pkg/tesmor_<version>_<arch>.deb
#                                  build-pkg/tesmor-stand-in_<version>_<arch>.deb
# Needs the build dependencies (scripts/deps.sh) and dpkg-dev. Extra arguments go to the
# configure step (e.g. -DTESMOR_DEFAULT_SERVICE_NAME=svc.example.com).
set -euo pipefail
cd "$(dirname "$0")/.."
build=build-pkg
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF -DTESMOR_BENCH=OFF \
  -DTESMOR_STAND_IN=ON -DTESMOR_WERROR=ON "$@"
cmake --build "$build" -j"$(nproc)"
rm -f "$build"/*.deb
(cd "$build" && cpack -G DEB)
debs=("$PWD/$build"/*.deb)
[ "${#debs[@]}" = 2 ] || { echo "package: expected two packages, got: ${debs[*]}" >&2; exit 1; }
printf '%s\n' "${debs[@]}"
