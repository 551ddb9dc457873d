#!/usr/bin/env bash
# Builds the Debian packages, checks them with lintian (no error and no warning may remain),
# installs them on this machine with apt-get (as root) and checks the installed product: the
# man pages are found and read clean, the bash completions complete, tesmor-stand-in --help
# teaches, and a trial made of installed commands alone works: tesmor-stand-in makes a
# development PKI and serves with it, and tesmor from PATH makes one commit and one push
# against it (in a private network namespace, so port 6060 meets nothing else).
#   bash scripts/package-check.sh
set -euo pipefail
cd "$(dirname "$0")/.."
fail() { echo "package-check: $*" >&2; exit 1; }
bash scripts/package.sh >/dev/null

# Informational tags are shown too; lintian's own overrides files in the packages say why each
# one that is overridden is meant.
lintian_out=$(lintian --fail-on error,warning --display-info build-pkg/*.deb 2>&1) ||
  fail "lintian: $lintian_out"
lintian_out=$(grep -v '^running with root privileges is not recommended!$' <<<"$lintian_out" || true)
[ -z "$lintian_out" ] || printf 'package-check: lintian notes:\n%s\n' "$lintian_out"

# The client holds protobuf's static library (the default build): its package must say so.
if ! ldd build-pkg/tesmor | grep -q libprotobuf; then
  built_using=$(dpkg-deb --field build-pkg/tesmor_*.deb Built-Using)
  [[ $built_using == "protobuf (= "* ]] ||
    fail "the client links protobuf statically, but its package's Built-Using is \"$built_using\""
fi

apt-get install -y ./build-pkg/*.deb >/dev/null
tesmor=$(command -v tesmor) || fail "tesmor is not on PATH"
stand_in=$(command -v tesmor-stand-in) || fail "tesmor-stand-in is not on PATH"
case "$tesmor" in "$PWD"/*) fail "tesmor on PATH is the build tree's: $tesmor" ;; esac

# The man pages: found, and free of formatting warnings. Minimal images often tell dpkg not to
# install manual pages at all (path-exclude); a page is then checked from its package.
extracted=$(mktemp -d)
work=$(mktemp -d)
trap 'rm -rf "$work" "$extracted"' EXIT
for name in tesmor tesmor-stand-in; do
  if page=$(man -w "$name" 2>/dev/null); then
    :
  elif grep -qs 'path-exclude.*/usr/share/man' /etc/dpkg/dpkg.cfg.d/*; then
    dpkg-deb -x "build-pkg/${name}_"*.deb "$extracted"
    page=$extracted/usr/share/man/man1/$name.1.gz
    [ -f "$page" ] || fail "the package $name holds no man page"
    echo "package-check: dpkg excludes manual pages here; checked the page of $name in the package"
  else
    fail "man -w $name finds no page"
  fi
  warnings=$(man --warnings -E UTF-8 -l "$page" 2>&1 >/dev/null || true)
  [ -z "$warnings" ] || fail "the man page of $name has warnings: $warnings"
done

# The completions: subcommands, then flags.
complete_words() {
  local program=$1 function=$2
  shift 2
  bash -c 'source "$1"; fn=$2; shift 2; COMP_WORDS=("$@"); COMP_CWORD=$(($# - 1));
           COMP_LINE="$*"; "$fn"; printf "%s\n" "${COMPREPLY[@]}"' sh \
    "/usr/share/bash-completion/completions/$program" "$function" "$program" "$@"
}
[ "$(complete_words tesmor _tesmor pu)" = push ] || fail "tesmor pu does not complete to push"
[ "$(complete_words tesmor _tesmor push -s)" = -secret ] ||
  fail "tesmor push -s does not complete to -secret"
[ "$(complete_words tesmor-stand-in _tesmor_stand_in -make)" = -make-pki ] ||
  fail "tesmor-stand-in -make does not complete to -make-pki"

help=$("$stand_in" --help) || fail "tesmor-stand-in --help exits with status $?"
grep -q -- '-scenario FILE' <<<"$help" || fail "tesmor-stand-in --help does not tell -scenario"

# A trial with the installed programs alone: a PKI, the stand-in, one commit and one push.
"$stand_in" -make-pki "$work/pki" >/dev/null || fail "tesmor-stand-in -make-pki failed"
cat >"$work/run.sh" <<RUN
set -euo pipefail
ip link set lo up
"$stand_in" -listen 127.0.0.1:6060 -cert "$work/pki/server/server.crt" \
  -key "$work/pki/server/server.key" -ca "$work/pki/cert/root_ca.crt" >"$work/stand-in.out" &
for _ in \$(seq 100); do grep -q listening "$work/stand-in.out" 2>/dev/null && break; sleep 0.1; done
export HOME="$work" TESMOR_CERT_DIR="$work/pki" TESMOR_SERVICE_NAME=localhost
export TESMOR_API_KEY=3f2b8c1e-9a4d-4e6f-8b7a-1c2d3e4f5a6b
tesmor commit -param '{"containerId":"containerd://c1","image":"example/app:1"}'
PARAMS='{"image":"example/app:1","username":"demo","password":"demo-password"}' tesmor push
kill %1
RUN
out=$(unshare -n bash "$work/run.sh" 2>&1) || fail "commit or push failed: $out"
grep -q '^Committing container: c1 -> example/app:1$' <<<"$out" || fail "no commit: $out"
grep -q '^Push complete\.$' <<<"$out" || fail "no push: $out"
echo "package-check: installed $(dpkg-query -W -f='${Package} ${Version}, ' tesmor tesmor-stand-in)ok"
