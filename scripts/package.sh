#!/usr/bin/env bash
# Builds the Debian packages as Debian builds them: dpkg-buildpackage, from debian/, on a clean
# copy of the tree (the files git tracks, or would track: ignored build trees stay out), so the
# source package holds the sources alone. What it makes lands in build-pkg/:
#   tesmor_<version>_<arch>.deb, tesmor-stand-in_<version>_<arch>.deb   the two packages
#   tesmor-dbgsym_..., tesmor-stand-in-dbgsym_<version>_<arch>.ddeb      their debug symbols
#   tesmor_<version>.dsc, tesmor_<version>.tar.xz                        the source package
#   tesmor_<version>_<arch>.changes, .buildinfo                          what lintian reads
#   bash scripts/package.sh [dpkg-buildpackage options]
# Options go to dpkg-buildpackage after its own (-us -uc, the job count): -b leaves the source
# package out, -a arm64 cross-builds (scripts/cross-arm64.sh). TESMOR_PKG_OUT names another
# directory for the results. Needs the build dependencies (scripts/deps.sh: debhelper and the
# Build-Depends of debian/control). dpkg-buildpackage takes the packages' version and date from
# debian/changelog (SOURCE_DATE_EPOCH), so the same tree makes the same packages.
set -euo pipefail
cd "$(dirname "$0")/.."
out=$(realpath -m "${TESMOR_PKG_OUT:-build-pkg}")
version=$(dpkg-parsechangelog --show-field Version)
cmake_version=$(sed -n 's/^project(tesmor VERSION \([^ ]*\) .*/\1/p' CMakeLists.txt)
[ "$version" = "$cmake_version" ] || {
  echo "package: debian/changelog says $version, CMakeLists.txt says $cmake_version" >&2
  exit 1
}

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
src=$work/tesmor-$version
mkdir "$src"
if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  git ls-files -z --cached --others --exclude-standard |
    tar --null --files-from=- --create --file=- | tar --extract --file=- --directory="$src"
else
  tar --create --file=- --exclude='./build*' --exclude='./obj-*' . |
    tar --extract --file=- --directory="$src"
fi

(cd "$src" && nice dpkg-buildpackage -us -uc -J"$(nproc)" "$@") >"$work/build.log" 2>&1 || {
  tail -n 60 "$work/build.log" >&2
  echo "package: dpkg-buildpackage failed (the last lines of its output are above)" >&2
  exit 1
}
mkdir -p "$out"
rm -f "$out"/*.deb "$out"/*.ddeb "$out"/*.changes "$out"/*.buildinfo "$out"/*.dsc \
  "$out"/*.tar.xz
cp "$work/build.log" "$out/build.log"
find "$work" -maxdepth 1 -type f -exec cp {} "$out/" \;
debs=("$out"/tesmor_*.deb "$out"/tesmor-stand-in_*.deb)
for deb in "${debs[@]}"; do
  [ -f "$deb" ] || { echo "package: dpkg-buildpackage made no $(basename "$deb")" >&2; exit 1; }
done
printf '%s\n' "${debs[@]}"
