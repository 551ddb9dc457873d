#!/usr/bin/env bash
# Installs what building, testing and packaging tesmor needs on Debian 12 (run as root).
set -euo pipefail
export DEBIAN_FRONTEND=noninteractive
apt-get update
# The client: compiler, CMake, OpenSSL, nghttp2, zlib, protobuf, c-ares, nlohmann-json. The
# stand-in: gRPC. Tests and benchmarks: GoogleTest, Google Benchmark, iproute2/util-linux
# (private network and mount namespaces, setpriv), procps, nftables (packets dropped inside a
# test's own network namespace). Packages (scripts/package.sh) and
# their checks: dpkg-dev and file (dpkg-shlibdeps, dpkg-buildflags), man-db (man -w), lintian.
packages=(
  g++ make cmake pkg-config ca-certificates openssl libssl-dev libnghttp2-dev zlib1g-dev
  libc-ares-dev nlohmann-json3-dev
  libprotobuf-dev protobuf-compiler
  libgrpc++-dev protobuf-compiler-grpc
  libgtest-dev libgmock-dev libbenchmark-dev iproute2 util-linux procps nftables
  dpkg-dev file man-db lintian
)
apt-get install -y --no-install-recommends "${packages[@]}"
