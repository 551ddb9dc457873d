#!/usr/bin/env bash
# piuparts on each package: in a clean Debian 12 chroot (debootstrap from Debian's mirror), it
# installs the package with its dependencies, removes it and purges it, and fails when a file
# is left behind, a maintainer script fails, or a file is owned by no package.
#   bash scripts/piuparts-check.sh [DIR]     (as root; DIR holds the .debs, build-pkg by default)
# The mirror is the one apt uses here for bookworm. When it cannot be reached, the check says so
# and is skipped (exit 0). The chroot is made once and kept as a tarball for the second package.
set -euo pipefail
cd "$(dirname "$0")/.."
dir=${1:-build-pkg}
fail() { echo "piuparts-check: $*" >&2; exit 1; }
command -v piuparts >/dev/null || fail "piuparts is not installed (scripts/deps.sh installs it)"

# The mirror of the bookworm suite among apt's sources (one-line or deb822 format).
mirror=$(apt-get indextargets --format '$(SITE)' 'Codename: bookworm' 'Label: Debian' 2>/dev/null |
  head -n1)
mirror=${mirror:-http://deb.debian.org/debian}
mirror=${mirror%/}
if ! wget -q -O /dev/null --timeout=20 --tries=2 "$mirror/dists/bookworm/Release"; then
  echo "piuparts-check: skipped: Debian's mirror $mirror cannot be reached from here"
  exit 0
fi

work=$(mktemp -d /tmp/tesmor-piuparts.XXXXXX)
trap 'rm -rf "$work"' EXIT
base=$work/bookworm.tar.gz
for name in tesmor tesmor-stand-in; do
  debs=("$dir/${name}_"*.deb)
  [ -f "${debs[0]}" ] || fail "no ${name}_*.deb in $dir"
  chroot_option=(--save="$base")
  [ -f "$base" ] && chroot_option=(--basetgz="$base")
  start=$SECONDS
  piuparts --distribution=bookworm --mirror="$mirror main" --no-upgrade-test \
    --tmpdir="$work" "${chroot_option[@]}" "${debs[@]}" >"$work/$name.log" 2>&1 || {
    tail -n 80 "$work/$name.log" >&2
    fail "piuparts failed on ${debs[*]} (the last lines of its log are above)"
  }
  echo "piuparts-check: ${debs[*]}: installs, removes and purges clean ($((SECONDS - start)) s)"
done
