#!/usr/bin/env bash
# Builds the Debian packages (source and binary, scripts/package.sh), checks them with lintian,
# installs them on this machine with apt-get (as root) and checks the installed product
# (scripts/installed-check.sh).
#   bash scripts/package-check.sh
# lintian reads the .changes, so it checks the source package, both packages and their debug
# symbols, at every level (errors, warnings, info, pedantic, experimental): no tag may be left
# but those overridden in debian/, each override with its reason beside it.
set -euo pipefail
cd "$(dirname "$0")/.."
fail() { echo "package-check: $*" >&2; exit 1; }
start=$SECONDS
bash scripts/package.sh >/dev/null
echo "package-check: packages built in $((SECONDS - start)) s"

start=$SECONDS
changes=(build-pkg/tesmor_*.changes)
lintian_out=$(lintian --info --pedantic --display-experimental \
  --fail-on error,warning,info,pedantic,experimental "${changes[@]}" 2>&1) ||
  fail "lintian: $lintian_out"
lintian_out=$(grep -v '^running with root privileges is not recommended!$' <<<"$lintian_out" || true)
[ -z "$lintian_out" ] || fail "lintian: $lintian_out"
echo "package-check: lintian finds nothing in ${changes[*]} ($((SECONDS - start)) s)"

# The client holds the C++ runtime's static libraries and protobuf's (the default build): its
# package must say so.
client_deb=(build-pkg/tesmor_*.deb)
built_using=$(dpkg-deb --field "${client_deb[@]}" Static-Built-Using)
[[ $built_using == *"gcc-"[0-9]*" (= "* ]] ||
  fail "the client links the C++ runtime statically, but its package's Static-Built-Using is \"$built_using\""
if ! dpkg-deb --field "${client_deb[@]}" Depends | grep -q libprotobuf; then
  [[ $built_using == *"protobuf (= "* ]] ||
    fail "the client links protobuf statically, but its package's Static-Built-Using is \"$built_using\""
fi
! dpkg-deb --field "${client_deb[@]}" Depends | grep -q 'libstdc++' ||
  fail "the client's package depends on libstdc++, which is linked in"

apt-get install -y ./build-pkg/tesmor_*.deb ./build-pkg/tesmor-stand-in_*.deb >/dev/null
bash scripts/installed-check.sh
