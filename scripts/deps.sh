#!/usr/bin/env bash
# Installs what tesmor needs on Debian 12 (run as root):
#   bash scripts/deps.sh build   building and running the client and the stand-in (the demo)
#   bash scripts/deps.sh         that, and what testing, benchmarks and packaging need (CI)
# The build set is debian/control's Build-Depends, read from there (all but debhelper and the
# test-only entries marked <!nocheck>), and a compiler and make.
set -euo pipefail
cd "$(dirname "$0")/.."
export DEBIAN_FRONTEND=noninteractive
what=${1:-all}
case "$what" in build | all) ;; *) echo "usage: deps.sh [build|all]" >&2; exit 2 ;; esac

# The Build-Depends field, one package a line, without versions. The entries with a build
# profile (<!nocheck>: the unit tests' GoogleTest) are the tests', installed with "all" below.
build_depends() {
  awk '/^Build-Depends:/ { on = 1; sub(/^Build-Depends:/, ""); print; next }
       on && /^[^ \t]/ { exit }
       on { print }' debian/control |
    tr ',' '\n' | grep -v '<' | sed 's/(.*)//; s/[[:space:]]//g' |
    grep -v -e '^$' -e '^debhelper-compat$'
}
mapfile -t packages < <(build_depends)
packages+=(g++ make)
# Tests and benchmarks: GoogleTest, Google Benchmark, ca-certificates and openssl
# (scripts/dev-pki.sh, the roots the tests read), iproute2/util-linux (private network and mount
# namespaces, setpriv), procps, nftables (packets dropped inside a test's own network
# namespace). Packages (scripts/package.sh): build-essential, dpkg-dev and debhelper
# (dpkg-buildpackage checks for build-essential). Their checks: lintian, man-db (man -w), file,
# autopkgtest (debian/tests), piuparts and debootstrap (scripts/piuparts-check.sh).
if [ "$what" = all ]; then
  packages+=(
    ca-certificates openssl
    libgtest-dev libgmock-dev libbenchmark-dev iproute2 util-linux procps nftables
    build-essential dpkg-dev debhelper file man-db lintian autopkgtest piuparts debootstrap
  )
fi
apt-get update
apt-get install -y --no-install-recommends "${packages[@]}"
