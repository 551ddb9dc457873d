#!/usr/bin/env bash
# Builds the Debian packages, installs them on this machine with apt-get (as root) and checks
# the installed product: tesmor from PATH makes one commit and one push against the installed
# tesmor-stand-in (in a private network namespace, so port 6060 meets nothing else), the man
# page is found and reads clean, and the bash completion completes the subcommands and flags.
#   bash scripts/package-check.sh
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/package.sh >/dev/null
apt-get install -y ./build-pkg/*.deb >/dev/null

fail() { echo "package-check: $*" >&2; exit 1; }
tesmor=$(command -v tesmor) || fail "tesmor is not on PATH"
stand_in=$(command -v tesmor-stand-in) || fail "tesmor-stand-in is not on PATH"
case "$tesmor" in "$PWD"/*) fail "tesmor on PATH is the build tree's: $tesmor" ;; esac

# The man page: found, and free of formatting warnings. Minimal images often tell dpkg not to
# install manual pages at all (path-exclude); the page is then checked from the package.
if page=$(man -w tesmor 2>/dev/null); then
  :
elif grep -qs 'path-exclude.*/usr/share/man' /etc/dpkg/dpkg.cfg.d/*; then
  extracted=$(mktemp -d)
  dpkg-deb -x build-pkg/tesmor_*.deb "$extracted"
  page=$extracted/usr/share/man/man1/tesmor.1
  [ -f "$page" ] || fail "the package holds no man page"
  echo "package-check: dpkg excludes manual pages here; checked the page in the package"
else
  fail "man -w tesmor finds no page"
fi
warnings=$(man --warnings -E UTF-8 -l "$page" 2>&1 >/dev/null || true)
[ -z "$warnings" ] || fail "the man page has warnings: $warnings"

# The completion: subcommands, then flags.
complete_words() {
  bash -c 'source "$1"; shift; COMP_WORDS=("$@"); COMP_CWORD=$(($# - 1)); COMP_LINE="$*";
           _tesmor; printf "%s\n" "${COMPREPLY[@]}"' sh \
    /usr/share/bash-completion/completions/tesmor "$@"
}
[ "$(complete_words tesmor pu)" = push ] || fail "tesmor pu does not complete to push"
[ "$(complete_words tesmor push -s)" = -secret ] || fail "tesmor push -s does not complete to -secret"

# One commit and one push with the installed programs.
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
bash scripts/dev-pki.sh "$work/pki" localhost >/dev/null 2>&1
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
out=$(unshare -n bash "$work/run.sh") || fail "commit or push failed: $out"
grep -q '^Committing container: c1 -> example/app:1$' <<<"$out" || fail "no commit: $out"
grep -q '^Push complete\.$' <<<"$out" || fail "no push: $out"
echo "package-check: installed $(dpkg-query -W -f='${Package} ${Version}, ' tesmor tesmor-stand-in)ok"
