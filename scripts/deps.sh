#!/usr/bin/env bash
# Installs what building and testing tesmor needs on Debian 12 (run as root).
set -euo pipefail
export DEBIAN_FRONTEND=noninteractive
apt-get update
apt-get install -y --no-install-recommends \
  g++ make cmake pkg-config ca-certificates openssl libssl-dev libnghttp2-dev zlib1g-dev \
  libgrpc++-dev protobuf-compiler-grpc libprotobuf-dev protobuf-compiler \
  libgtest-dev libgmock-dev libbenchmark-dev iproute2 util-linux procps
