#!/usr/bin/env bash
# Builds tesmor and shows commit and push end to end against the local stand-in service:
# installs the build dependencies, makes a development PKI, starts the stand-in on
# 127.0.0.1:6060, runs one commit and one push, and stops the stand-in.
set -euo pipefail
cd "$(dirname "$0")/.."
[ "${TESMOR_SKIP_DEPS:-}" = 1 ] || bash scripts/deps.sh >/dev/null
cmake -S . -B build >/dev/null
cmake --build build -j"$(nproc)" --target tesmor tesmor-stand-in >/dev/null

pki=$(mktemp -d /tmp/tesmor-demo-XXXXXX)
trap 'kill "$stand_in" 2>/dev/null || true; wait 2>/dev/null || true; rm -rf "$pki"' EXIT
bash scripts/dev-pki.sh "$pki" localhost

./build/tesmor-stand-in -listen 127.0.0.1:6060 -cert "$pki/server/server.crt" \
  -key "$pki/server/server.key" -ca "$pki/cert/root_ca.crt" > "$pki/stand-in.out" &
stand_in=$!
for _ in $(seq 100); do grep -q listening "$pki/stand-in.out" 2>/dev/null && break; sleep 0.1; done

export TESMOR_CERT_DIR=$pki TESMOR_SERVICE_NAME=localhost
export TESMOR_API_KEY=${TESMOR_API_KEY:-$(cat /proc/sys/kernel/random/uuid)}

echo "\$ tesmor commit -param '{\"containerId\":\"containerd://4f1c2a\",\"image\":\"example/app:1\"}'"
./build/tesmor commit -param '{"containerId":"containerd://4f1c2a","image":"example/app:1"}'
echo
echo "\$ tesmor push -param '{\"image\":\"example/app:1\",\"username\":\"demo\",\"password\":\"...\"}'"
./build/tesmor push -param '{"image":"example/app:1","username":"demo","password":"demo-password"}'
