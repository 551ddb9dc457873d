#!/usr/bin/env bash
# Interoperability: the client against a grpc-go and a Python grpcio server, directly and
# through nginx and haproxy as TLS fronts (tests/interop). Installs their Debian packages
# (set TESMOR_SKIP_DEPS=1 to skip that), turns TESMOR_INTEROP on in build/, the build of
# scripts/test.sh, so that only the test and its servers are built anew, and runs the test in
# a private network namespace.
set -euo pipefail
cd "$(dirname "$0")/.."
packages=(
  golang-go golang-google-grpc-dev golang-goprotobuf-dev
  python3-grpcio python3-protobuf python3-grpc-tools
  nginx-light haproxy
)
if [ "${TESMOR_SKIP_DEPS:-}" != 1 ]; then
  export DEBIAN_FRONTEND=noninteractive
  apt-get install -y --no-install-recommends "${packages[@]}" ||
    { apt-get update && apt-get install -y --no-install-recommends "${packages[@]}"; }
fi
jobs=$(nproc)
[ "$jobs" -le 8 ] || jobs=8
cmake -S . -B build -DBUILD_TESTING=ON -DTESMOR_WERROR=ON -DTESMOR_INTEROP=ON
cmake --build build -j"$jobs" --target interop_e2e_test
(cd build && ctest -R '^interop_e2e_test$' --output-on-failure --no-tests=error)
