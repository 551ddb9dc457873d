#!/usr/bin/env bash
# Builds tesmor and shows commit and push end to end against the local stand-in service:
# installs what building and running need (scripts/deps.sh build: debian/control's
# Build-Depends; skipped with TESMOR_SKIP_DEPS=1), builds build/, makes a
# development PKI, starts the stand-in on 127.0.0.1:6060, runs one commit and one push, and
# stops the stand-in. Each step says what it is doing; one that fails shows the end of its
# log and stops the demo with a non-zero status.
set -euo pipefail
cd "$(dirname "$0")/.."
address=127.0.0.1:6060

work=$(mktemp -d /tmp/tesmor-demo-XXXXXX)
pki=$work/pki
stand_in=
cleanup() {
  if [ -n "$stand_in" ]; then kill "$stand_in" 2>/dev/null || true; wait "$stand_in" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

say() { printf '==> %s\n' "$*"; }
fail() { printf 'demo: %s\n' "$*" >&2; exit 1; }
# quietly NAME COMMAND...: runs COMMAND with its output kept in a log, shown only on failure.
quietly() {
  local log=$work/$1.log
  shift
  "$@" >"$log" 2>&1 || { tail -n 40 "$log" >&2; fail "failed: $*"; }
}

if [ "${TESMOR_SKIP_DEPS:-}" != 1 ]; then
  say "Installing build dependencies (apt-get)..."
  quietly deps bash scripts/deps.sh build
fi
say "Building tesmor and the stand-in in build/ (a few minutes the first time)..."
# Configured afresh, build/ leaves out the tests and benchmarks, whose libraries the demo does
# not install (scripts/test.sh turns the tests on); configured before, it keeps its settings.
fresh=()
[ -f build/CMakeCache.txt ] || fresh=(-DBUILD_TESTING=OFF -DTESMOR_BENCH=OFF)
quietly configure cmake -S . -B build -DTESMOR_STAND_IN=ON -DTESMOR_WERROR=ON "${fresh[@]}"
quietly build cmake --build build -j"$(nproc)" --target tesmor tesmor-stand-in

say "Making a development PKI (tesmor-stand-in -make-pki)..."
quietly pki ./build/tesmor-stand-in -make-pki "$pki" -name localhost

say "Starting the stand-in on $address..."
./build/tesmor-stand-in -listen "$address" -cert "$pki/server/server.crt" \
  -key "$pki/server/server.key" -ca "$pki/cert/root_ca.crt" \
  >"$work/stand-in.out" 2>"$work/stand-in.err" &
stand_in=$!
# Up once it says so; gone or silent for 10 s, it is not, and no client runs.
for _ in $(seq 100); do
  grep -q '^listening on' "$work/stand-in.out" && break
  kill -0 "$stand_in" 2>/dev/null || break
  sleep 0.1
done
if ! grep -q '^listening on' "$work/stand-in.out"; then
  cat "$work/stand-in.err" >&2
  fail "the stand-in did not start on $address (is the port taken? ss -ltnp 'sport = :6060' shows by whom)"
fi

export TESMOR_CERT_DIR=$pki TESMOR_SERVICE_NAME=localhost
export TESMOR_API_KEY=${TESMOR_API_KEY:-$(cat /proc/sys/kernel/random/uuid)}

commit_params='{"containerId":"containerd://4f1c2a","image":"example/app:1"}'
echo
echo "\$ tesmor commit -param '$commit_params'"
./build/tesmor commit -param "$commit_params" || fail "tesmor commit failed (status $?)"

# The password goes through the environment, not the command line, where every local user can
# read it (/proc/PID/cmdline) and the shell history keeps it.
(umask 077 && echo '{"image":"example/app:1","username":"demo","password":"demo-password"}' \
  >"$work/push.json")
echo
echo '# push.json: {"image":"example/app:1","username":"demo","password":"..."}'
echo "\$ PARAMS=\"\$(cat push.json)\" tesmor push"
PARAMS=$(cat "$work/push.json") ./build/tesmor push || fail "tesmor push failed (status $?)"

echo
say "Stopping the stand-in."
