#!/usr/bin/env bash
# Installs what building, testing and packaging tesmor needs on Debian 12 (run as root).
set -euo pipefail
export DEBIAN_FRONTEND=noninteractive
apt-get update
# The client: compiler, CMake, OpenSSL, nghttp2, zlib, protobuf, c-ares, nlohmann-json. The
# stand-in: gRPC. Tests and benchmarks: GoogleTest, Google Benchmark, iproute2/util-linux
# (private network and mount namespaces, setpriv), procps, nftables (packets dropped inside a
# test's own network namespace). Packages (scripts/package.sh):
# build-essential, dpkg-dev and debhelper (dpkg-buildpackage checks for build-essential; the
# rest of debian/control's Build-Depends is above). Their checks: lintian, man-db (man -w),
# file, autopkgtest (debian/tests), piuparts and debootstrap (scripts/piuparts-check.sh).
packages=(
  g++ make cmake pkg-config ca-certificates openssl libssl-dev libnghttp2-dev zlib1g-dev
  libc-ares-dev nlohmann-json3-dev
  libprotobuf-dev protobuf-compiler
  libgrpc++-dev protobuf-compiler-grpc
  libgtest-dev libgmock-dev libbenchmark-dev iproute2 util-linux procps nftables
  build-essential dpkg-dev debhelper file man-db lintian autopkgtest piuparts debootstrap
)
apt-get install -y --no-install-recommends "${packages[@]}"
