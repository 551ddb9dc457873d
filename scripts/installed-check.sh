#!/usr/bin/env bash
# Checks the installed product (run as root, after the packages are installed): the man pages
# are found and read clean, the completions of bash, zsh and fish complete (zsh and fish when
# they are installed), tesmor-stand-in --help teaches, and a trial made of installed commands
# alone works: tesmor-stand-in makes a development PKI and serves with it, and tesmor from PATH
# makes one commit and one push against it (in a private network namespace, so port 6060
# meets nothing else), and the README's blocks marked as run here run as they are written.
# scripts/package-check.sh runs it, and so does the packages' autopkgtest
# (debian/tests/installed).
#   bash scripts/installed-check.sh
set -euo pipefail
cd "$(dirname "$0")/.."
fail() { echo "installed-check: $*" >&2; exit 1; }

tesmor=$(command -v tesmor) || fail "tesmor is not on PATH"
stand_in=$(command -v tesmor-stand-in) || fail "tesmor-stand-in is not on PATH"
case "$tesmor" in "$PWD"/*) fail "tesmor on PATH is the build tree's: $tesmor" ;; esac

# The man pages: found, and free of formatting warnings. Minimal images often tell dpkg not to
# install manual pages at all (path-exclude); a page is then checked from its package in
# build-pkg/ when there is one, else from the source it is installed from.
extracted=$(mktemp -d)
work=$(mktemp -d)
trap 'rm -rf "$work" "$extracted"' EXIT
for name in tesmor tesmor-stand-in; do
  if page=$(man -w "$name" 2>/dev/null); then
    :
  elif grep -qs 'path-exclude.*/usr/share/man' /etc/dpkg/dpkg.cfg.d/*; then
    if compgen -G "build-pkg/${name}_*.deb" >/dev/null; then
      dpkg-deb -x "build-pkg/${name}_"*.deb "$extracted"
      page=$extracted/usr/share/man/man1/$name.1.gz
      [ -f "$page" ] || fail "the package $name holds no man page"
      echo "installed-check: dpkg excludes manual pages here; checked the page of $name in the package"
    else
      page=doc/$name.1
      echo "installed-check: dpkg excludes manual pages here; checked the page of $name in doc/"
    fi
  else
    fail "man -w $name finds no page"
  fi
  warnings=$(man --warnings -E UTF-8 -l "$page" 2>&1 >/dev/null || true)
  [ -z "$warnings" ] || fail "the man page of $name has warnings: $warnings"
done

# The bash completions: subcommands, then flags.
complete_words() {
  local program=$1 function=$2
  shift 2
  bash -c 'source "$1"; fn=$2; shift 2; COMP_WORDS=("$@"); COMP_CWORD=$(($# - 1));
           COMP_LINE="$*"; "$fn"; printf "%s\n" "${COMPREPLY[@]}"' sh \
    "/usr/share/bash-completion/completions/$program" "$function" "$program" "$@"
}
[ "$(complete_words tesmor _tesmor pu)" = push ] || fail "bash: tesmor pu does not complete to push"
[ "$(complete_words tesmor _tesmor push -s)" = -secret ] ||
  fail "bash: tesmor push -s does not complete to -secret"
[ "$(complete_words tesmor-stand-in _tesmor_stand_in -make)" = -make-pki ] ||
  fail "bash: tesmor-stand-in -make does not complete to -make-pki"

# fish: asked to complete a command line, it answers "candidate<TAB>description" lines.
if command -v fish >/dev/null; then
  fish_words() { HOME=$work XDG_CONFIG_HOME=$work fish -c "complete -C '$1'" | cut -f1; }
  [ "$(fish_words 'tesmor pu')" = push ] || fail "fish: tesmor pu does not complete to push"
  [ "$(fish_words 'tesmor push -sec')" = -secret ] ||
    fail "fish: tesmor push -sec does not complete to -secret"
  [ "$(fish_words 'tesmor-stand-in -make')" = -make-pki ] ||
    fail "fish: tesmor-stand-in -make does not complete to -make-pki"
  echo "installed-check: fish completes tesmor and tesmor-stand-in"
fi
# zsh: its own start-up (compinit) finds both functions in the default search path, and each
# file reads without a syntax error.
if command -v zsh >/dev/null; then
  for name in tesmor tesmor-stand-in; do
    zsh -n "/usr/share/zsh/vendor-completions/_$name" || fail "zsh: _$name does not parse"
  done
  comps=$(HOME=$work zsh -fc 'autoload -Uz compinit && compinit -u -d "$HOME/.zcompdump" &&
                              print -r -- ${_comps[tesmor]} ${_comps[tesmor-stand-in]}')
  [ "$comps" = "_tesmor _tesmor-stand-in" ] ||
    fail "zsh: compinit binds tesmor and tesmor-stand-in to \"$comps\""
  echo "installed-check: zsh finds the completions of tesmor and tesmor-stand-in"
fi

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

# The README's blocks marked "scripts/installed-check.sh runs this block", as they are written,
# one after the other: each in private network and mount namespaces (port 6060 meets nothing
# else) with an empty environment but PATH, and a /tmp and a home of their own, so the paths
# they name (~/tesmor-trial, /tmp/pki) are scratch ones. Each must end with status 0, its
# commands run with "set -e", and its commit done; what it left running is stopped.
start=$SECONDS
mkdir "$work/readme"
awk -v dir="$work/readme" '
  /^<!-- scripts\/installed-check.sh runs this block/ { marked = 1; next }
  marked && /^```sh$/ { on = 1; marked = 0; n++; next }
  on && /^```$/ { on = 0; next }
  on { print > (dir "/block" n ".sh") }' README.md
blocks=("$work"/readme/block*.sh)
[ -f "${blocks[0]}" ] || fail "README.md marks no block for this check"
for block in "${blocks[@]}"; do
  out=$(env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin unshare -n -m bash -c '
    set -e
    ip link set lo up
    mount -t tmpfs tmpfs /tmp
    export HOME=/tmp/home
    mkdir "$HOME" && cd "$HOME"
    trap '\''kill $(jobs -p) 2>/dev/null || true; wait'\'' EXIT
    eval "$1"' sh "$(cat "$block")" 2>&1) ||
    fail "the README block $(basename "$block") failed: $out"
  grep -q '^Committing container: c1 -> example/app:1$' <<<"$out" ||
    fail "the README block $(basename "$block") made no commit: $out"
done
echo "installed-check: the README's ${#blocks[@]} marked blocks run as written ($((SECONDS - start)) s)"
echo "installed-check: $(dpkg-query -W -f='${Package} ${Version}, ' tesmor tesmor-stand-in)ok"
