#!/usr/bin/env bash
# Benchmarks the client against the stand-in service, beside a plain TLS 1.3 baseline
# (tesmor-raw-tls), a bare mutual-TLS handshake (tesmor-tls-floor), the plain gRPC C++ client
# (tesmor-grpc-client), the plain gRPC Go client (tesmor-grpc-go-client, when Debian's
# golang-go and golang-google-grpc-dev are installed) and, when given, an earlier build of the
# client; the start-up also of the client as the Debian package installs it and of the
# standalone build; and prints the figures next to their goals:
#
#   bash bench/run.sh
#
# Builds build-bench/ (Release) when needed, then re-runs itself in a private network namespace
# (loopback only, so port 6060 never meets anyone else's), makes a development PKI in a
# temporary directory and measures, case after case, for ROUNDS rounds; each figure is the
# median over the rounds, each ratio the median of the ratios taken within one round.
#
#   push     1 GiB to /dev/null in 1 MiB and in 64 KiB messages; raw TLS with the same bytes
#            and write size in the same round; MB/s (10^6 bytes/s, exec to exit, handshake
#            included) and the client's user+sys CPU seconds per GiB; beside them the physical
#            limit: a plain TCP receiver's CPU per GiB (same round) plus AES-128-GCM decryption
#            at `openssl speed -evp aes-128-gcm -decrypt` (16 KiB blocks, once)
#   commit   1 GiB in 1 MiB code-0 messages, against push with 1 MiB messages
#   start    an empty commit and an empty push as whole processes, STARTUP_RUNS each, and in
#            the same rounds, taking turns run by run: the TLS floor (key pair, one SSL_CTX,
#            the mutual-TLS handshake with ALPN h2 until the service's first frame), the plain
#            gRPC clients' (C++, Go) empty commit and push, and those of the earlier client;
#            each round's medians give the ratios; wall time and CPU time (user+sys) both.
#            Also, in the same turns, the empty push of the Debian package's binary (extracted
#            from build-pkg/tesmor_*_ARCH.deb with dpkg-deb -x; scripts/package.sh builds it
#            when missing) and of the standalone build (build-standalone/tesmor;
#            scripts/standalone.sh), each over Go's empty push and the TLS floor of the same
#            turn (Go's push runs just before the package's and the standalone one's in most
#            turns): the medians of these ratios are the "paired" figures
#            No DNS server is reachable here; bench/dns_startup.sh, run at the end, times
#            the empty push with one that answers
#   memory   the client's peak resident set streaming 256 MiB and 2 GiB (push, in 1 MiB and
#            in 64 KiB messages), and again in 1 MiB messages to a reader that keeps pausing
#            (tesmor-slow-reader: SLOW_CHUNK bytes, then SLOW_PAUSE_MS, over and over)
#   proxy    when tinyproxy is installed: an empty commit through it (HTTPS_PROXY) and directly,
#            PROXY_RUNS each taking turns, against a stand-in on a non-loopback address of the
#            namespace (the client never proxies loopback); each round's medians give the ratio.
#            tinyproxy holds back a small segment until the one before it is acknowledged, so
#            this shows what delayed acknowledgements and small writes cost while connecting
#
# Settings: ROUNDS (3), STARTUP_RUNS (30), PROXY_RUNS (20), SLOW_CHUNK (1048576),
# SLOW_PAUSE_MS (10), TESMOR_BENCH_BUILD (build-bench),
# TESMOR_BENCH_BASELINE (an earlier build of the client, e.g. one of the last release, whose
# start-up is measured beside this one; unset, that comparison is left out),
# TESMOR_BENCH_CMAKE_ARGS (more arguments for configuring it; given, it is configured again),
# TESMOR_BENCH_DEB (the package to measure, instead of the newest build-pkg/tesmor_*_ARCH.deb),
# TESMOR_BENCH_STANDALONE (the standalone binary, instead of build-standalone/tesmor),
# and TESMOR_BENCH_NO_BUILD=1 to use the binaries as they are (what is missing then is left
# out of the report). Needs root (unshare -n -m: the namespace also gets an /etc/hosts of its
# own), iproute2 and openssl. The stand-in holds each scenario's whole stream in memory (2 GiB for the largest).
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${TESMOR_BENCH_BUILD:-$root/build-bench}
rounds=${ROUNDS:-3}
startup_runs=${STARTUP_RUNS:-30}
proxy_runs=${PROXY_RUNS:-20}
slow_chunk=${SLOW_CHUNK:-1048576}
slow_pause_ms=${SLOW_PAUSE_MS:-10}
targets=(tesmor tesmor-stand-in tesmor-raw-tls tesmor-measure tesmor-tls-floor
  tesmor-grpc-client tesmor-slow-reader tesmor-dns-responder)
baseline=${TESMOR_BENCH_BASELINE:-}
go_client=$build/tesmor-grpc-go-client
pkg_client=${TESMOR_BENCH_PKG_CLIENT:-}
sa_client=${TESMOR_BENCH_SA_CLIENT:-}

if [ -z "${TESMOR_BENCH_IN_NETNS:-}" ]; then
  if [ "${TESMOR_BENCH_NO_BUILD:-}" != 1 ]; then
    read -ra extra <<<"${TESMOR_BENCH_CMAKE_ARGS:-}"
    if [ ! -f "$build/CMakeCache.txt" ] || [ "${#extra[@]}" -gt 0 ]; then
      cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release "${extra[@]}" >/dev/null
    fi
    if ! cmake --build "$build" -j2 --target "${targets[@]}" >"$build/bench-build.log" 2>&1; then
      missing=0
      for t in "${targets[@]}"; do [ -x "$build/$t" ] || missing=1; done
      if [ "$missing" = 1 ]; then
        tail -n 30 "$build/bench-build.log" >&2
        echo "bench: build failed (log: $build/bench-build.log)" >&2
        exit 1
      fi
      echo "bench: WARNING: rebuild failed, measuring the binaries already in $build" >&2
    fi
    if command -v go >/dev/null && [ -d /usr/share/gocode/src/google.golang.org/grpc ]; then
      cmake -S "$root" -B "$build" >/dev/null
      cmake --build "$build" --target tesmor-grpc-go-client >>"$build/bench-build.log" 2>&1 ||
        echo "bench: WARNING: the Go client did not build (log: $build/bench-build.log)" >&2
    fi
  fi
  for t in "${targets[@]}"; do
    [ -x "$build/$t" ] || { echo "bench: $build/$t is missing" >&2; exit 1; }
  done
  if [ -n "$baseline" ]; then
    if [ ! -x "$baseline" ]; then
      echo "bench: TESMOR_BENCH_BASELINE=$baseline is not a program" >&2
      exit 1
    fi
    baseline=$(cd "$(dirname "$baseline")" && pwd)/$(basename "$baseline")
  fi
  # The Debian package's client, as installed (dpkg-deb -x gives the files dpkg would).
  deb=${TESMOR_BENCH_DEB:-}
  newest_deb() {
    ls -t "$root"/build-pkg/tesmor_*_"$(dpkg --print-architecture)".deb 2>/dev/null | head -n1
  }
  [ -n "$deb" ] || deb=$(newest_deb || true)
  if [ -z "$deb" ] && [ "${TESMOR_BENCH_NO_BUILD:-}" != 1 ]; then
    echo "bench: building the Debian packages (scripts/package.sh)" >&2
    bash "$root/scripts/package.sh" -b -J2 >>"$build/bench-build.log" 2>&1 ||
      echo "bench: WARNING: the packages did not build (log: $build/bench-build.log)" >&2
    deb=$(newest_deb || true)
  fi
  if [ -n "$deb" ]; then
    rm -rf "$build/pkg-client"
    dpkg-deb -x "$deb" "$build/pkg-client"
    pkg_client=$build/pkg-client/usr/bin/tesmor
    echo "$(realpath "$deb"), built $(date -r "$deb" '+%F %T')" >"$build/pkg-client/from"
  fi
  # The standalone client.
  sa_client=${TESMOR_BENCH_STANDALONE:-$root/build-standalone/tesmor}
  if [ ! -x "$sa_client" ] && [ -z "${TESMOR_BENCH_STANDALONE:-}" ] &&
    [ "${TESMOR_BENCH_NO_BUILD:-}" != 1 ]; then
    bash "$root/scripts/standalone.sh" >>"$build/bench-build.log" 2>&1 ||
      echo "bench: WARNING: the standalone client did not build (log: $build/bench-build.log)" >&2
  fi
  [ -x "$sa_client" ] && sa_client=$(realpath "$sa_client") || sa_client=""
  unshare -n -m env TESMOR_BENCH_IN_NETNS=1 TESMOR_BENCH_BASELINE="$baseline" \
    TESMOR_BENCH_PKG_CLIENT="$pkg_client" TESMOR_BENCH_SA_CLIENT="$sa_client" \
    bash "${BASH_SOURCE[0]}" "$@"
  echo
  echo "Start-up with a DNS server that answers the service config query (bench/dns_startup.sh):"
  TESMOR_BENCH_BUILD=$build TESMOR_BENCH_NO_BUILD=1 bash "$root/bench/dns_startup.sh"
  exit 0
fi

# ---- inside the private network and mount namespaces ----
ip link set lo up
# The proxied service's address: not loopback, though it sits on the loopback device.
proxied_addr=10.77.0.1
proxied_name=tesmor.bench
ip addr add "$proxied_addr/32" dev lo

gib=$((1 << 30))
mib=$((1 << 20))
kib64=$((64 << 10))
tick=$(getconf CLK_TCK)

tmp=$(mktemp -d /tmp/tesmor-bench.XXXXXX)
si_pid=""
tp_pid=""
cleanup() {
  local pid
  for pid in $si_pid $tp_pid; do
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  rm -rf "$tmp"
}
trap cleanup EXIT
mkdir -p "$tmp/home" "$tmp/res" "$tmp/scn"
bash "$root/scripts/dev-pki.sh" "$tmp/pki" localhost >/dev/null
pki=$tmp/pki
printf '127.0.0.1 localhost\n%s %s\n' "$proxied_addr" "$proxied_name" >"$tmp/hosts"
mount --bind "$tmp/hosts" /etc/hosts
# A server certificate for the proxied service's name, from the same root.
mkdir -p "$tmp/proxied"
(
  cd "$tmp/proxied"
  printf 'basicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\nsubjectAltName=DNS:%s\n' \
    "$proxied_name" >ext.cnf
  openssl req -newkey rsa:2048 -nodes -keyout server.key -out server.csr \
    -subj "/CN=$proxied_name" >/dev/null 2>&1
  openssl x509 -req -in server.csr -CA "$pki/cert/root_ca.crt" -CAkey "$pki/server/root_ca.key" \
    -CAcreateserial -days 30 -extfile ext.cnf -out server.crt >/dev/null 2>&1
)
tinyproxy=$(command -v tinyproxy || true)
api_key=$(cat /proc/sys/kernel/random/uuid)

# ---- scenarios ----
# scenario FILE METHOD BYTES CHUNK: one script sending BYTES in messages of CHUNK bytes.
scenario() {
  awk -v m="$2" -v n=$(($3 / $4)) -v c="$4" \
    'BEGIN { print m; for (i = 0; i < n; i++) print "sendn " c; print "end ok" }' >"$1"
}
scenario "$tmp/scn/push_1m" push "$gib" "$mib"
scenario "$tmp/scn/push_64k" push "$gib" "$kib64"
scenario "$tmp/scn/commit_1m" commit "$gib" "$mib"
scenario "$tmp/scn/push_256m" push $((256 * mib)) "$mib"
scenario "$tmp/scn/push_2g" push $((2 * gib)) "$mib"
scenario "$tmp/scn/push_256m_64k" push $((256 * mib)) "$kib64"
scenario "$tmp/scn/push_2g_64k" push $((2 * gib)) "$kib64"
scenario "$tmp/scn/check" push $((4 * mib)) "$mib"
scenario "$tmp/scn/check_commit" commit $((4 * mib)) "$mib"
cat "$tmp/scn/check_commit" >>"$tmp/scn/check"
printf 'commit\nend ok\npush\nend ok\n' >"$tmp/scn/empty"

# ---- processes ----
# wait_ready OUT PID: waits for "listening on" in OUT while PID lives; prints ADDR:PORT.
wait_ready() {
  for _ in $(seq 400); do
    if grep -q "listening on" "$1" 2>/dev/null; then
      sed -n 's/^listening on //p' "$1" | head -n1
      return 0
    fi
    kill -0 "$2" 2>/dev/null || break
    sleep 0.025
  done
  echo "bench: a server did not start; its output:" >&2
  cat "$1" "$1.err" >&2 2>/dev/null || true
  exit 1
}

# start_stand_in SCENARIO [LISTEN CERT_DIR]: the stand-in on 127.0.0.1:6060 with the PKI's
# server certificate, or on LISTEN with CERT_DIR/server.{crt,key}.
start_stand_in() {
  local certs=${3:-$pki/server}
  "$build/tesmor-stand-in" -listen "${2:-127.0.0.1:6060}" -cert "$certs/server.crt" \
    -key "$certs/server.key" -ca "$pki/cert/root_ca.crt" -scenario "$1" \
    >"$tmp/si.out" 2>"$tmp/si.out.err" &
  si_pid=$!
  wait_ready "$tmp/si.out" "$si_pid" >/dev/null
}

stop_stand_in() {
  kill "$si_pid" 2>/dev/null || true
  wait "$si_pid" 2>/dev/null || true
  si_pid=""
  rm -f "$tmp/si.out" "$tmp/si.out.err"
}

# CPU seconds (user+sys) the process PID has used so far.
cpu_of() {
  sed 's/^.*) //' "/proc/$1/stat" | awk -v t="$tick" '{ printf "%.3f", ($12 + $13) / t }'
}

# client MEASURE_FILE OUT commit|push [PROGRAM]: one client run with a clean environment;
# PROGRAM defaults to the client under test. OUT may be "|" followed by a command, which then
# reads the client's standard output and writes to $tmp/pipe.out. The array client_env holds
# more variables for it (NAME=VALUE), and service_name the name it asks for.
client_env=()
service_name=localhost
client() {
  local params
  if [ "$3" = commit ]; then
    params='{"containerId":"c","image":"i"}'
  else
    params='{"image":"i","username":"u","password":"p"}'
  fi
  local run=(env -i PATH="$PATH" HOME="$tmp/home" TESMOR_CERT_DIR="$pki"
    TESMOR_SERVICE_NAME="$service_name" TESMOR_API_KEY="$api_key" "${client_env[@]}"
    "$build/tesmor-measure" -o "$1" "${4:-$build/tesmor}" "$3" -param "$params")
  if [ "${2:0:1}" = "|" ]; then
    "${run[@]}" | ${2:1} >"$tmp/pipe.out"
  else
    "${run[@]}" >"$2"
  fi
}

# floor MEASURE_FILE: one handshake with the client's key pair, as a whole process.
floor() {
  env -i PATH="$PATH" HOME="$tmp/home" "$build/tesmor-measure" -o "$1" \
    "$build/tesmor-tls-floor" "$pki/cert/client.crt" "$pki/cert/client.key" \
    "$pki/cert/root_ca.crt" 127.0.0.1 6060
}

# grpc_client MEASURE_FILE OUT commit|push: one call by the plain gRPC C++ client.
grpc_client() {
  env -i PATH="$PATH" HOME="$tmp/home" TESMOR_API_KEY="$api_key" \
    "$build/tesmor-measure" -o "$1" "$build/tesmor-grpc-client" "$3" "$pki/cert/client.crt" \
    "$pki/cert/client.key" "$pki/cert/root_ca.crt" localhost:6060 >"$2"
}

# go_client_run MEASURE_FILE OUT commit|push: one call by the plain gRPC Go client.
go_client_run() {
  env -i PATH="$PATH" HOME="$tmp/home" TESMOR_API_KEY="$api_key" \
    "$build/tesmor-measure" -o "$1" "$go_client" "$3" "$pki/cert/client.crt" \
    "$pki/cert/client.key" "$pki/cert/root_ca.crt" localhost:6060 >"$2"
}

# field MEASURE_FILE NAME: NAME's value on the file's last line.
field() { tail -n1 "$1" | tr ' ' '\n' | sed -n "s/^$2=//p"; }

# record CASE METRIC VALUE: appends one round's figure.
record() { echo "$3" >>"$tmp/res/$1.$2"; }

# median / p90 (nearest rank) of CASE.METRIC over the recorded values;
# range: "lowest-highest", divided by the optional third argument, rounded.
median() {
  sort -g "$tmp/res/$1.$2" | awk '{ v[NR] = $1 } END {
    printf "%.3f", NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}
p90() {
  sort -g "$tmp/res/$1.$2" | awk '{ v[NR] = $1 } END {
    i = int(NR * 0.9); if (i < NR * 0.9) i++; printf "%.3f", v[i] }'
}
range() {
  sort -g "$tmp/res/$1.$2" | awk -v d="${3:-1}" 'NR == 1 { lo = $1 } { hi = $1 } END {
    printf "%.0f-%.0f", lo / d, hi / d }'
}
calc() { awk "BEGIN { printf \"%.3f\", $1 }"; }

check_status() {
  local status
  status=$(field "$1" status)
  if [ "$status" != 0 ]; then
    echo "bench: $2 exited with status $status" >&2
    exit 1
  fi
}

# last CASE METRIC: this round's figure.
last() { tail -n1 "$tmp/res/$1.$2"; }

# ---- the cases ----
# raw_case NAME BYTES CHUNK: the baseline pair; records wall, receiver CPU and page faults,
# sender CPU.
raw_case() {
  local m=$tmp/m.recv s=$tmp/m.send addr
  rm -f "$m" "$s" "$tmp/raw.out"
  "$build/tesmor-measure" -o "$s" "$build/tesmor-raw-tls" send -listen 127.0.0.1:0 \
    -cert "$pki/server/server.crt" -key "$pki/server/server.key" -bytes "$2" -chunk "$3" \
    >"$tmp/raw.out" 2>"$tmp/raw.out.err" &
  local send_pid=$!
  addr=$(wait_ready "$tmp/raw.out" "$send_pid")
  "$build/tesmor-measure" -o "$m" "$build/tesmor-raw-tls" recv -connect "$addr" \
    -ca "$pki/cert/root_ca.crt" >/dev/null
  wait "$send_pid" || true
  check_status "$m" "raw receiver"
  check_status "$s" "raw sender"
  record "$1" wall "$(field "$m" wall_s)"
  record "$1" cpu "$(field "$m" cpu_s)"
  record "$1" send_cpu "$(field "$s" cpu_s)"
  record "$1" minflt "$(field "$m" minflt)"
  record "$1" mbs "$(calc "$2 / 1e6 / $(field "$m" wall_s)")"
}

# plain_case NAME BYTES CHUNK: the same stream over plain TCP; records the receiver's CPU.
plain_case() {
  local m=$tmp/m.recv addr
  rm -f "$m" "$tmp/raw.out"
  "$build/tesmor-raw-tls" send -plain yes -listen 127.0.0.1:0 -bytes "$2" -chunk "$3" \
    >"$tmp/raw.out" 2>"$tmp/raw.out.err" &
  local send_pid=$!
  addr=$(wait_ready "$tmp/raw.out" "$send_pid")
  "$build/tesmor-measure" -o "$m" "$build/tesmor-raw-tls" recv -plain yes -connect "$addr" \
    >/dev/null
  wait "$send_pid" || true
  check_status "$m" "plain TCP receiver"
  record "$1" cpu "$(field "$m" cpu_s)"
}

# client_case NAME SCENARIO commit|push BYTES: one streaming run; records wall, CPU, peak RSS,
# page faults and the stand-in's CPU while it served the call.
client_case() {
  local m=$tmp/m.client before after
  rm -f "$m"
  start_stand_in "$tmp/scn/$2"
  before=$(cpu_of "$si_pid")
  client "$m" /dev/null "$3"
  after=$(cpu_of "$si_pid")
  stop_stand_in
  check_status "$m" "tesmor $3 ($1)"
  record "$1" wall "$(field "$m" wall_s)"
  record "$1" cpu "$(field "$m" cpu_s)"
  record "$1" rss "$(field "$m" maxrss_kib)"
  record "$1" minflt "$(field "$m" minflt)"
  record "$1" server_cpu "$(calc "$after - $before")"
  record "$1" mbs "$(calc "$4 / 1e6 / $(field "$m" wall_s)")"
}

# slow_case NAME SCENARIO BYTES: push to a reader that keeps pausing; records wall and peak
# RSS, and checks the reader got every byte.
slow_case() {
  local m=$tmp/m.client got
  rm -f "$m"
  start_stand_in "$tmp/scn/$2"
  client "$m" "|$build/tesmor-slow-reader $slow_chunk $slow_pause_ms" push
  stop_stand_in
  check_status "$m" "tesmor push ($1)"
  got=$(sed -n 's/^bytes=\([0-9]*\) .*/\1/p' "$tmp/pipe.out")
  if [ "$got" != $(($3 + $(wc -c <"$tmp/empty_push.out"))) ]; then
    echo "bench: $1: the pausing reader got $got bytes, expected $3 and the progress" >&2
    exit 1
  fi
  record "$1" wall "$(field "$m" wall_s)"
  record "$1" rss "$(field "$m" maxrss_kib)"
}

# proxy_case N: N empty commits through tinyproxy and N directly, taking turns, against the
# stand-in on $proxied_addr; records each run in proxy_NAME and this round's in pround_NAME.
proxy_case() {
  local m=$tmp/m.proxy i name order
  cat >"$tmp/tinyproxy.conf" <<CONF
Port 3128
Listen 127.0.0.1
Timeout 60
Allow 127.0.0.1
ConnectPort 6060
MaxClients 16
LogLevel Critical
CONF
  "$tinyproxy" -d -c "$tmp/tinyproxy.conf" >"$tmp/tinyproxy.log" 2>&1 &
  tp_pid=$!
  for _ in $(seq 200); do
    (exec 3<>/dev/tcp/127.0.0.1/3128) 2>/dev/null && break
    kill -0 "$tp_pid" 2>/dev/null || { cat "$tmp/tinyproxy.log" >&2; exit 1; }
    sleep 0.025
  done
  rm -f "$tmp"/res/pround_*
  start_stand_in "$tmp/scn/empty" "$proxied_addr:6060" "$tmp/proxied"
  service_name=$proxied_name
  for i in $(seq "$1"); do
    # Odd runs go through the tunnel first, even ones directly first.
    order="direct tunnel"
    [ $((i % 2)) = 1 ] && order="tunnel direct"
    for name in $order; do
      rm -f "$m"
      client_env=()
      [ "$name" = tunnel ] && client_env=(HTTPS_PROXY=http://127.0.0.1:3128)
      client "$m" /dev/null commit
      check_status "$m" "empty commit ($name)"
      record "proxy_$name" ms "$(calc "$(field "$m" wall_s) * 1000")"
      record "pround_$name" ms "$(last "proxy_$name" ms)"
    done
  done
  client_env=()
  service_name=localhost
  stop_stand_in
  kill "$tp_pid" 2>/dev/null || true
  wait "$tp_pid" 2>/dev/null || true
  tp_pid=""
}

# pair CASE A B: records A's last run over B's, wall and CPU, as one pair of CASE.
pair() {
  record "$1" ms "$(calc "$(last "start_$2" ms) / $(last "start_$3" ms)")"
  record "$1" cpu "$(calc "$(last "start_$2" cpu) / $(last "start_$3" cpu)")"
}

# startup_case N: N runs of each start-up program against one stand-in, taking turns, the
# first of each turn moving along by one: an empty commit and an empty push by the client, the
# TLS floor, the gRPC client's empty commit and push, the earlier client's when given, and the
# empty push of the package's and of the standalone client when there are. Records each run in
# start_NAME and this round's runs in round_NAME; each turn's package and standalone push over
# Go's push and the floor in pair_pkg_go, pair_sa_go, pair_sa_floor.
startup_case() {
  local m=$tmp/m.start i k name
  local names=(commit push floor grpc_commit grpc_push)
  [ -x "$go_client" ] && names+=(go_commit go_push)
  [ -n "$baseline" ] && names+=(base_commit base_push)
  [ -n "$pkg_client" ] && names+=(pkg_push)
  [ -n "$sa_client" ] && names+=(sa_push)
  rm -f "$tmp"/res/round_*
  start_stand_in "$tmp/scn/empty"
  for i in $(seq "$1"); do
    for k in $(seq 0 $((${#names[@]} - 1))); do
      name=${names[$(((i + k) % ${#names[@]}))]}
      rm -f "$m"
      case $name in
        commit | push) client "$m" /dev/null "$name" ;;
        floor) floor "$m" ;;
        grpc_*) grpc_client "$m" /dev/null "${name#grpc_}" ;;
        go_*) go_client_run "$m" /dev/null "${name#go_}" ;;
        base_*) client "$m" /dev/null "${name#base_}" "$baseline" ;;
        pkg_*) client "$m" /dev/null "${name#pkg_}" "$pkg_client" ;;
        sa_*) client "$m" /dev/null "${name#sa_}" "$sa_client" ;;
      esac
      check_status "$m" "start-up run $name"
      record "start_$name" ms "$(calc "$(field "$m" wall_s) * 1000")"
      record "start_$name" cpu "$(calc "$(field "$m" cpu_s) * 1000")"
      record "round_$name" ms "$(last "start_$name" ms)"
    done
    if [ -x "$go_client" ]; then
      [ -n "$pkg_client" ] && pair pair_pkg_go pkg_push go_push
      [ -n "$sa_client" ] && pair pair_sa_go sa_push go_push
    fi
    [ -n "$sa_client" ] && pair pair_sa_floor sa_push floor
  done
  stop_stand_in
}

# ---- a correctness check before measuring ----
start_stand_in "$tmp/scn/empty"
client "$tmp/m.check" "$tmp/empty_push.out" push
client "$tmp/m.check" "$tmp/empty_commit.out" commit
stop_stand_in
start_stand_in "$tmp/scn/check"
for cmd in push commit; do
  client "$tmp/m.check" "$tmp/check.out" "$cmd"
  check_status "$tmp/m.check" "tesmor $cmd (4 MiB check)"
  want=$(($(wc -c <"$tmp/empty_$cmd.out") + 4 * mib))
  got=$(wc -c <"$tmp/check.out")
  if [ "$got" != "$want" ] ||
    [ "$(tr -d x <"$tmp/check.out")" != "$(cat "$tmp/empty_$cmd.out")" ]; then
    echo "bench: $cmd of 4 MiB wrote $got bytes, expected $want; stopping" >&2
    exit 1
  fi
done
floor "$tmp/m.check"
check_status "$tmp/m.check" "tesmor-tls-floor"
# check_peer NAME: the peer's output of the 4 MiB check must be the 4 MiB alone.
check_peer() {
  check_status "$tmp/m.check" "$1 $cmd (4 MiB check)"
  got=$(wc -c <"$tmp/check.out")
  if [ "$got" != $((4 * mib)) ] || [ -n "$(tr -d x <"$tmp/check.out")" ]; then
    echo "bench: $1 $cmd of 4 MiB wrote $got bytes; stopping" >&2
    exit 1
  fi
}
for cmd in push commit; do
  grpc_client "$tmp/m.check" "$tmp/check.out" "$cmd"
  check_peer tesmor-grpc-client
  if [ -x "$go_client" ]; then
    go_client_run "$tmp/m.check" "$tmp/check.out" "$cmd"
    check_peer tesmor-grpc-go-client
  fi
  if [ -n "$baseline" ]; then
    client "$tmp/m.check" "$tmp/check.out" "$cmd" "$baseline"
    check_status "$tmp/m.check" "the earlier client's $cmd (4 MiB check)"
  fi
  for other in "$pkg_client" "$sa_client"; do
    [ -n "$other" ] || continue
    client "$tmp/m.check" "$tmp/check.out" "$cmd" "$other"
    check_status "$tmp/m.check" "$other $cmd (4 MiB check)"
    if [ "$(wc -c <"$tmp/check.out")" != $(($(wc -c <"$tmp/empty_$cmd.out") + 4 * mib)) ]; then
      echo "bench: $other: $cmd of 4 MiB wrote $(wc -c <"$tmp/check.out") bytes; stopping" >&2
      exit 1
    fi
  done
done
stop_stand_in
"$build/tesmor-raw-tls" send -listen 127.0.0.1:0 -cert "$pki/server/server.crt" \
  -key "$pki/server/server.key" -bytes 3000001 -chunk 65536 >"$tmp/raw.out" &
raw_pid=$!
got=$("$build/tesmor-raw-tls" recv -connect "$(wait_ready "$tmp/raw.out" "$raw_pid")" \
  -ca "$pki/cert/root_ca.crt" | wc -c)
wait "$raw_pid"
[ "$got" = 3000001 ] || { echo "bench: raw TLS moved $got bytes, expected 3000001" >&2; exit 1; }

# AES-128-GCM decryption alone, in TLS-record-sized blocks: seconds per GiB.
aes_s=$(openssl speed -evp aes-128-gcm -decrypt -bytes 16384 -seconds 2 2>/dev/null |
  awk '$1 == "AES-128-GCM" { v = $2; sub(/k$/, "", v); printf "%.3f", 1073741824 / (v * 1000) }')

# ---- the rounds ----
per_round=$(((startup_runs + rounds - 1) / rounds))
proxy_per_round=$(((proxy_runs + rounds - 1) / rounds))
for r in $(seq "$rounds"); do
  echo "bench: round $r/$rounds" >&2
  # Odd rounds run the baseline first, even rounds the client first.
  if [ $((r % 2)) = 1 ]; then
    raw_case raw_1m "$gib" "$mib"
    client_case push_1m push_1m push "$gib"
    raw_case raw_64k "$gib" "$kib64"
    client_case push_64k push_64k push "$gib"
  else
    client_case push_1m push_1m push "$gib"
    raw_case raw_1m "$gib" "$mib"
    client_case push_64k push_64k push "$gib"
    raw_case raw_64k "$gib" "$kib64"
  fi
  plain_case plain_1m "$gib" "$mib"
  client_case commit_1m commit_1m commit "$gib"
  startup_case "$per_round"
  client_case push_256m push_256m push $((256 * mib))
  client_case push_2g push_2g push $((2 * gib))
  client_case push_256m_64k push_256m_64k push $((256 * mib))
  client_case push_2g_64k push_2g_64k push $((2 * gib))
  slow_case push_256m_slow push_256m $((256 * mib))
  slow_case push_2g_slow push_2g $((2 * gib))
  if [ -n "$tinyproxy" ]; then
    proxy_case "$proxy_per_round"
    record ratio_proxy tunnel "$(calc "$(median pround_tunnel ms) / $(median pround_direct ms)")"
  fi
  # Ratios within the round.
  record ratio_1m tp "$(calc "$(last push_1m mbs) / $(last raw_1m mbs)")"
  record ratio_64k tp "$(calc "$(last push_64k mbs) / $(last raw_64k mbs)")"
  record ratio_1m cpu "$(calc "$(last push_1m cpu) / $(last raw_1m cpu)")"
  record ratio_64k cpu "$(calc "$(last push_64k cpu) / $(last raw_64k cpu)")"
  record ratio_commit tp "$(calc "$(last commit_1m mbs) / $(last push_1m mbs)")"
  record rss diff "$(calc "($(last push_2g rss) - $(last push_256m rss)) / 1024")"
  record rss diff_64k "$(calc "($(last push_2g_64k rss) - $(last push_256m_64k rss)) / 1024")"
  record rss diff_slow "$(calc "($(last push_2g_slow rss) - $(last push_256m_slow rss)) / 1024")"
  for cmd in commit push; do
    record "ratio_start_$cmd" floor "$(calc "$(median "round_$cmd" ms) / $(median round_floor ms)")"
    record "ratio_start_$cmd" grpc \
      "$(calc "$(median "round_$cmd" ms) / $(median "round_grpc_$cmd" ms)")"
    if [ -x "$go_client" ]; then
      record "ratio_start_$cmd" go \
        "$(calc "$(median "round_$cmd" ms) / $(median "round_go_$cmd" ms)")"
    fi
    if [ -n "$baseline" ]; then
      record "ratio_start_$cmd" base \
        "$(calc "$(median "round_$cmd" ms) / $(median "round_base_$cmd" ms)")"
    fi
  done
done

# ---- the report ----
yesno() { awk "BEGIN { print ($1) ? \"yes\" : \"NO\" }"; }
# f DIGITS VALUE: VALUE rounded for the table.
f() { awk -v v="$2" "BEGIN { printf \"%.$1f\", v }"; }
# Medians, rounded: MB/s, ratio, seconds, milliseconds, MiB of peak RSS.
mbs() { f 0 "$(median "$1" mbs)"; }
ratio() { f 2 "$(median "$1" "$2")"; }
sec() { f 2 "$(median "$1" "$2")"; }
rss() { f 1 "$(calc "$(median "$1" rss) / 1024")"; }
row() { printf '%-50s %-52s %-20s %s\n' "$@"; }
also() { printf '  %-48s %s\n' "$@"; }

echo
echo "tesmor bench: $rounds rounds, medians; MB = 10^6 bytes; wall time is exec to exit."
echo "Taken on $(nproc) cores shared with other work" \
  "(load average now: $(cut -d' ' -f1-3 /proc/loadavg)):"
echo "the figures are noisy; the ratios pair runs of the same round and are the steadier figures."
echo
row "case" "figure" "goal" "met"
row "----" "------" "----" "---"
for c in 1m 64k; do
  if [ "$c" = 1m ]; then size="1 MiB" tp_goal=0.9; else size="64 KiB" tp_goal=0.8; fi
  row "push 1 GiB, $size messages" \
    "$(mbs "push_$c") MB/s, raw TLS $(mbs "raw_$c") MB/s: $(ratio "ratio_$c" tp)x" \
    ">= ${tp_goal}x raw" "$(yesno "$(median "ratio_$c" tp) >= $tp_goal")"
  row "  client CPU (user+sys) per GiB" \
    "$(sec "push_$c" cpu) s, raw receiver $(sec "raw_$c" cpu) s: $(ratio "ratio_$c" cpu)x" \
    "<= 1.3x raw receiver" "$(yesno "$(median "ratio_$c" cpu) <= 1.3")"
done
if [ -n "$aes_s" ]; then
  limit=$(calc "$(median plain_1m cpu) + $aes_s")
  also "physical limit per GiB" \
    "$(f 2 "$limit") s: plain TCP receiver $(sec plain_1m cpu) s + AES-128-GCM decryption $(f 2 "$aes_s") s"
  also "  client CPU over it" \
    "$(f 2 "$(calc "$(median push_1m cpu) / $limit")")x (1 MiB), $(f 2 "$(calc "$(median push_64k cpu) / $limit")")x (64 KiB); raw receiver $(f 2 "$(calc "$(median raw_1m cpu) / $limit")")x"
fi
row "commit 1 GiB, 1 MiB messages" \
  "$(mbs commit_1m) MB/s: $(ratio ratio_commit tp)x push" ">= 0.8x push" \
  "$(yesno "$(median ratio_commit tp) >= 0.8")"
# ms NAME: the median and p90 of start_NAME.
ms() {
  echo "median $(f 1 "$(median "start_$1" ms)") ms, p90 $(f 1 "$(p90 "start_$1" ms)") ms, CPU $(f 1 "$(median "start_$1" cpu)") ms"
}
for cmd in commit push; do
  row "empty $cmd ($(wc -l <"$tmp/res/start_$cmd.ms") runs)" "$(ms "$cmd")" \
    "median <= 25 ms" "$(yesno "$(median "start_$cmd" ms) <= 25")"
  row "  over the TLS floor" "$(ratio "ratio_start_$cmd" floor)x" "<= 1.15x" \
    "$(yesno "$(median "ratio_start_$cmd" floor) <= 1.15")"
  row "  over the plain gRPC client" "$(ratio "ratio_start_$cmd" grpc)x" "< 1x" \
    "$(yesno "$(median "ratio_start_$cmd" grpc) < 1")"
  if [ -x "$go_client" ]; then
    row "  over the plain gRPC Go client" "$(ratio "ratio_start_$cmd" go)x" "< 1x" \
      "$(yesno "$(median "ratio_start_$cmd" go) < 1")"
  else
    row "  over the plain gRPC Go client" "not measured (no golang-go, golang-google-grpc-dev)" \
      "< 1x" "-"
  fi
  if [ -n "$baseline" ]; then
    row "  over the earlier client" "$(ratio "ratio_start_$cmd" base)x" "< 0.6x" \
      "$(yesno "$(median "ratio_start_$cmd" base) < 0.6")"
  else
    row "  over the earlier client" "not measured (TESMOR_BENCH_BASELINE unset)" "< 0.6x" "-"
  fi
done
# paired LABEL CASE GOAL: the median of pair_CASE's ratios, wall and CPU, against GOAL (wall).
paired() {
  row "$1" "wall $(ratio "pair_$2" ms)x, CPU $(ratio "pair_$2" cpu)x ($(wc -l <"$tmp/res/pair_$2.ms") pairs)" \
    "<= ${3}x" "$(yesno "$(median "pair_$2" ms) <= $3")"
}
# over_go CASE GOAL: the paired row of pair_CASE over Go's client, or why it is missing.
over_go() {
  if [ -x "$go_client" ]; then
    paired "  over the plain gRPC Go client, paired" "$1" "$2"
  else
    row "  over the plain gRPC Go client, paired" \
      "not measured (no golang-go, golang-google-grpc-dev)" "<= ${2}x" "-"
  fi
}
if [ -n "$pkg_client" ]; then
  row "empty push, the package's binary" "$(ms pkg_push)" "" ""
  over_go pkg_go 1.0
else
  row "empty push, the package's binary" "not measured (no build-pkg/tesmor_*.deb)" \
    "<= 1.0x Go, paired" "-"
fi
if [ -n "$sa_client" ]; then
  row "empty push, the standalone binary" "$(ms sa_push)" "" ""
  over_go sa_go 0.85
  paired "  over the TLS floor, paired (moonshot)" sa_floor 1.0
else
  row "empty push, the standalone binary" "not measured (no build-standalone/tesmor)" \
    "<= 0.85x Go, paired" "-"
fi
for c in 1m 64k slow; do
  case $c in
    1m) sfx="" size="1 MiB msgs" ;;
    64k) sfx=_64k size="64 KiB msgs" ;;
    slow) sfx=_slow size="1 MiB msgs, pausing reader" ;;
  esac
  row "peak RSS, push 256 MiB, $size" "$(rss "push_256m$sfx") MiB" "<= 16 MiB" \
    "$(yesno "$(rss "push_256m$sfx") <= 16")"
  row "peak RSS, push 2 GiB, $size" "$(rss "push_2g$sfx") MiB" "<= 16 MiB" \
    "$(yesno "$(rss "push_2g$sfx") <= 16")"
  row "  2 GiB minus 256 MiB" "$(f 1 "$(median rss "diff$sfx")") MiB" "within 8 MiB" \
    "$(yesno "$(median rss "diff$sfx") <= 8 && $(median rss "diff$sfx") >= -8")"
done
if [ -n "$tinyproxy" ]; then
  row "empty commit through tinyproxy" \
    "median $(f 1 "$(median proxy_tunnel ms)") ms, direct $(f 1 "$(median proxy_direct ms)") ms: $(ratio ratio_proxy tunnel)x" \
    "<= 1.2x direct" "$(yesno "$(median ratio_proxy tunnel) <= 1.2")"
else
  row "empty commit through tinyproxy" "not measured (tinyproxy is not installed)" \
    "<= 1.2x direct" "-"
fi
echo
echo "Also measured (medians):"
also "TLS floor, whole process" "$(ms floor)"
also "plain gRPC client, empty commit" "$(ms grpc_commit)"
also "plain gRPC client, empty push" "$(ms grpc_push)"
if [ -x "$go_client" ]; then
  also "plain gRPC Go client, empty commit" "$(ms go_commit)"
  also "plain gRPC Go client, empty push" "$(ms go_push)"
fi
if [ -n "$baseline" ]; then
  also "earlier client, empty commit" "$(ms base_commit)"
  also "earlier client, empty push" "$(ms base_push)"
  also "earlier client" "$baseline"
fi
if [ -n "$pkg_client" ]; then
  also "the package measured" "$(cat "$(dirname "$pkg_client")/../../from")"
fi
if [ -n "$sa_client" ]; then
  also "the standalone binary measured" "$sa_client"
fi
also "client wall, push 1 GiB 1 MiB" "$(sec push_1m wall) s, raw TLS $(sec raw_1m wall) s"
also "client CPU per GiB, commit" "$(sec commit_1m cpu) s"
also "stand-in CPU per GiB, push 1 MiB" \
  "$(sec push_1m server_cpu) s, raw sender $(sec raw_1m send_cpu) s"
also "stand-in CPU per GiB, push 64 KiB" \
  "$(sec push_64k server_cpu) s, raw sender $(sec raw_64k send_cpu) s"
also "stand-in CPU per GiB, commit" "$(sec commit_1m server_cpu) s"
also "peak RSS, push / commit 1 GiB" "$(rss push_1m) / $(rss commit_1m) MiB"
also "peak RSS range, push 256 MiB" "$(range push_256m rss 1024) MiB"
also "peak RSS range, push 2 GiB" "$(range push_2g rss 1024) MiB"
also "peak RSS range, 2 GiB, 64 KiB msgs" "$(range push_2g_64k rss 1024) MiB"
also "peak RSS range, 2 GiB, pausing reader" "$(range push_2g_slow rss 1024) MiB"
also "wall, 2 GiB to the pausing reader" \
  "$(sec push_2g_slow wall) s ($slow_chunk bytes, then $slow_pause_ms ms, over and over)"
if [ -n "$tinyproxy" ]; then
  also "empty commit p90, tunnel / direct" \
    "$(f 1 "$(p90 proxy_tunnel ms)") / $(f 1 "$(p90 proxy_direct ms)") ms ($(wc -l <"$tmp/res/proxy_tunnel.ms") runs each)"
fi
also "minor page faults per GiB, 1 MiB" \
  "client $(f 0 "$(median push_1m minflt)"), raw receiver $(f 0 "$(median raw_1m minflt)")"
also "minor page faults per GiB, 64 KiB" \
  "client $(f 0 "$(median push_64k minflt)"), raw receiver $(f 0 "$(median raw_64k minflt)")"
also "minor page faults per GiB, commit" "client $(f 0 "$(median commit_1m minflt)")"
also "MB/s range, push 1 MiB / raw" "$(range push_1m mbs) / $(range raw_1m mbs)"
