#!/usr/bin/env bash
# Builds the binary packages twice and checks that both builds made the same bytes: each .deb
# (the two packages and their debug symbols) must be identical. The builds differ in what a
# build must not depend on: the directory they run in, the time, the umask (022, then 002:
# directories must not come out group-writable), the locale and the time zone. Both take their
# date from debian/changelog (dpkg-buildpackage sets SOURCE_DATE_EPOCH from it).
#   bash scripts/reproducible-check.sh [FIRST]
# FIRST names a directory holding an earlier build of this same tree (build-pkg/ after
# scripts/package.sh, built with umask 022): it then stands for the first build, and only the
# second runs. With diffoscope installed, a difference is shown by it, else by cmp and listings.
set -euo pipefail
cd "$(dirname "$0")/.."
fail() { echo "reproducible-check: $*" >&2; exit 1; }
work=$(mktemp -d /tmp/tesmor-reproducible.XXXXXX)
trap 'rm -rf "$work"' EXIT

first=${1:-}
start=$SECONDS
if [ -z "$first" ]; then
  first=$work/first
  mkdir -p "$work/a"
  (umask 022 && TMPDIR=$work/a LC_ALL=C LANG=C TZ=UTC TESMOR_PKG_OUT=$first \
    bash scripts/package.sh -b) >/dev/null
  echo "reproducible-check: first build in $((SECONDS - start)) s"
fi
# The second build's umask differs from the first's: 002, or 022 when this shell has 002.
second_umask=002
[ "$(umask)" != 0002 ] || second_umask=022
start=$SECONDS
mkdir -p "$work/second/build/in/a/deeper/directory"
(umask "$second_umask" && TMPDIR=$work/second/build/in/a/deeper/directory LC_ALL=C.UTF-8 LANG=C.UTF-8 \
  TZ=Pacific/Kiritimati TESMOR_PKG_OUT=$work/second bash scripts/package.sh -b) >/dev/null
echo "reproducible-check: second build (umask $second_umask) in $((SECONDS - start)) s"

names() { (cd "$1" && ls -- *.deb); }
[ "$(names "$first")" = "$(names "$work/second")" ] ||
  fail "the builds made different packages: $(names "$first" | tr '\n' ' ') and $(names "$work/second" | tr '\n' ' ')"
differ=0
for deb in $(names "$first"); do
  if cmp -s "$first/$deb" "$work/second/$deb"; then
    echo "reproducible-check: $deb is the same ($(sha256sum <"$first/$deb" | cut -c1-16))"
    continue
  fi
  differ=1
  echo "reproducible-check: $deb differs" >&2
  if command -v diffoscope >/dev/null; then
    diffoscope "$first/$deb" "$work/second/$deb" >&2 || true
  else
    cmp "$first/$deb" "$work/second/$deb" >&2 || true
    diff <(dpkg-deb --info "$first/$deb"; dpkg-deb --contents "$first/$deb") \
      <(dpkg-deb --info "$work/second/$deb"; dpkg-deb --contents "$work/second/$deb") >&2 || true
  fi
done
[ "$differ" = 0 ] || fail "the two builds differ"
