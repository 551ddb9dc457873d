#!/usr/bin/env bash
# Start-up of an empty push with the service config lookup in its three situations, beside the
# bare mutual-TLS handshake (tesmor-tls-floor) and the plain gRPC clients' empty push (C++,
# and Go when bench/run.sh built it: grpc-go asks for the service config too), runs taking
# turns:
#   answered   a DNS server answers the TXT query at once with a config
#   nxdomain   a DNS server answers at once that there is no record
#   no-server  no DNS server is reachable (resolv.conf names one that is not there)
# Each line gives the median wall time of RUNS runs and its ratio to the floor's median
# (goal: at most 1.15x in every situation) and to each gRPC client's (goal: below 1x). Runs in private network and mount namespaces of
# its own (its own loopback and /etc/resolv.conf), so needs root; uses the Release binaries
# of bench/run.sh's build (TESMOR_BENCH_BUILD, default build-bench), which it builds when
# they are missing (unless TESMOR_BENCH_NO_BUILD=1).
#   bash bench/dns_startup.sh          RUNS=50 bash bench/dns_startup.sh
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${TESMOR_BENCH_BUILD:-$root/build-bench}
runs=${RUNS:-30}
targets=(tesmor tesmor-stand-in tesmor-measure tesmor-tls-floor tesmor-dns-responder
  tesmor-grpc-client)
if [ -z "${TESMOR_PRIVATE_DNS:-}" ]; then
  missing=0
  for t in "${targets[@]}"; do [ -x "$build/$t" ] || missing=1; done
  if [ "$missing" = 1 ] && [ "${TESMOR_BENCH_NO_BUILD:-}" != 1 ]; then
    cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release >/dev/null
    cmake --build "$build" -j2 --target "${targets[@]}" >/dev/null
  fi
  exec "$root/tests/support/with-private-dns.sh" bash "${BASH_SOURCE[0]}" "$@"
fi

tmp=$(mktemp -d /tmp/tesmor-dns-bench.XXXXXX)
trap 'kill $(jobs -p) 2>/dev/null || true; rm -rf "$tmp"' EXIT
bash "$root/scripts/dev-pki.sh" "$tmp/pki" localhost >/dev/null
pki=$tmp/pki
printf 'push\nend ok\n' >"$tmp/scenario"
"$build/tesmor-stand-in" -listen 127.0.0.1:6060 -cert "$pki/server/server.crt" \
  -key "$pki/server/server.key" -ca "$pki/cert/root_ca.crt" -scenario "$tmp/scenario" \
  >"$tmp/stand-in.out" 2>&1 &
until grep -q listening "$tmp/stand-in.out" 2>/dev/null; do sleep 0.05; done

dns_pid=
dns() {  # dns ENTRY...: (re)starts the DNS server with these entries; none: no server
  [ -n "$dns_pid" ] && { kill "$dns_pid"; wait "$dns_pid" 2>/dev/null || true; dns_pid=; }
  [ $# -eq 0 ] && return
  "$build/tesmor-dns-responder" "$@" >"$tmp/dns.out" 2>&1 &
  dns_pid=$!
  until grep -q listening "$tmp/dns.out" 2>/dev/null; do sleep 0.05; done
}

push() {
  env -i PATH="$PATH" HOME="$tmp" TESMOR_CERT_DIR="$pki" TESMOR_SERVICE_NAME=localhost \
    TESMOR_API_KEY=3f2b8c1e-9a4d-4e6f-8b7a-1c2d3e4f5a6b "$build/tesmor-measure" -o "$1" \
    "$build/tesmor" push -param '{"image":"i","username":"u","password":"p"}' >/dev/null
}
floor() {
  env -i PATH="$PATH" HOME="$tmp" "$build/tesmor-measure" -o "$1" "$build/tesmor-tls-floor" \
    "$pki/cert/client.crt" "$pki/cert/client.key" "$pki/cert/root_ca.crt" 127.0.0.1 6060
}
# peer NAME MEASURE_FILE: one empty push by a plain gRPC client (grpc: C++, go: Go).
peer() {
  local program=$build/tesmor-grpc-client
  [ "$1" = go ] && program=$build/tesmor-grpc-go-client
  env -i PATH="$PATH" HOME="$tmp" TESMOR_API_KEY=3f2b8c1e-9a4d-4e6f-8b7a-1c2d3e4f5a6b \
    "$build/tesmor-measure" -o "$2" "$program" push "$pki/cert/client.crt" \
    "$pki/cert/client.key" "$pki/cert/root_ca.crt" localhost:6060 >/dev/null
}
peers=(grpc)
[ -x "$build/tesmor-grpc-go-client" ] && peers+=(go)
wall_ms() { sed -n 's/.*wall_s=\([0-9.]*\).*/\1/p' "$1" | awk '{ printf "%.3f\n", $1 * 1000 }'; }
median() { sort -g "$1" | awk '{ v[NR] = $1 } END { printf "%.2f", NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

config='grpc_config=[{"serviceConfig":{"methodConfig":[{"name":[{}],"timeout":"60s"}]}}]'
for situation in answered nxdomain no-server; do
  case $situation in
    answered) dns "txt:_grpc_config.localhost=$config" ;;
    nxdomain) dns "nxdomain:*" ;;
    no-server) dns ;;
  esac
  rm -f "$tmp"/m.*
  # Each run of the turn starts with the next program, so none always goes first.
  names=(push floor "${peers[@]}")
  for i in $(seq "$runs"); do
    for k in $(seq 0 $((${#names[@]} - 1))); do
      name=${names[$(((i + k) % ${#names[@]}))]}
      case $name in
        push) push "$tmp/m.push" ;;
        floor) floor "$tmp/m.floor" ;;
        *) peer "$name" "$tmp/m.$name" ;;
      esac
    done
  done
  for name in "${names[@]}"; do wall_ms "$tmp/m.$name" >"$tmp/$name.ms"; done
  p=$(median "$tmp/push.ms")
  f=$(median "$tmp/floor.ms")
  line=$(printf '%-10s empty push %6s ms, floor %6s ms: %sx (goal <= 1.15x)' "$situation" "$p" \
    "$f" "$(awk "BEGIN { printf \"%.2f\", $p / $f }")")
  for name in "${peers[@]}"; do
    g=$(median "$tmp/$name.ms")
    line+=$(printf '; gRPC %s %s ms: %sx (goal < 1x)' "$([ "$name" = go ] && echo Go || echo C++)" \
      "$g" "$(awk "BEGIN { printf \"%.2f\", $p / $g }")")
  done
  echo "$line"
done
