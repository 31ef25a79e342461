#!/usr/bin/env bash
# Whether the dashboard's connections run in parallel: /api/status and /mcp throughput at 1,
# 16 and 64 connections, the dashboard against nginx serving the same status bytes and against
# the MCP TypeScript SDK's Streamable HTTP server (bench/mcp/sdk_http_server.mjs), all in one
# run on loopback; then the p99 of a small request (GET /nope) while trainings of a
# 60,000-order store run back to back, against the same without training.
#
#   bench/hud_parallel.sh [SECONDS]      SECONDS per wrk run (default 5)
#
# Environment: VANTORELL_BINARY (build/src/main/vantorell-shopify), BEFORE_BINARY (an older
# build, run side by side with it in every round when given), BENCH_ROUNDS (2), BENCH_PROBES
# (20 small requests during trainings per server), BENCH_KEEP=1 keeps the run directory.
#
# /api/status: every request on a connection of its own (the dashboard closes after each
# answer; nginx is set to keepalive_timeout 0; wrk sends "Connection: close"). /mcp: keep-alive
# connections on one session each, tools/call search and status alternating (as
# bench/mcp/run_http.sh), every answer checked. Servers take turns within each round, which
# one goes first alternating, and medians are reported: other work on the machine then falls
# on all of them alike. Exits 1 when a run had errors or bad answers; targets are reported,
# not enforced.
set -euo pipefail

BENCH_DIR="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
REPO_ROOT="$(cd "$BENCH_DIR/.." && pwd)"
BINARY="${VANTORELL_BINARY:-$REPO_ROOT/build/src/main/vantorell-shopify}"
BEFORE="${BEFORE_BINARY:-}"
SECONDS_PER_RUN="${1:-5}"
ROUNDS="${BENCH_ROUNDS:-2}"
CONNECTION_COUNTS=(1 16 64)
ORDERS=60000
REVISION=2025-11-25

log() { printf '[hud-parallel] %s\n' "$*" >&2; }
die() { log "FAIL: $*"; exit 1; }
[[ "$SECONDS_PER_RUN" =~ ^[1-9][0-9]*$ ]] || die "SECONDS must be a positive whole number"
[[ -x "$BINARY" ]] || die "no program at $BINARY (build it or set VANTORELL_BINARY)"
[[ -z "$BEFORE" || -x "$BEFORE" ]] || die "no program at BEFORE_BINARY=$BEFORE"

. "$REPO_ROOT/scripts/install_missing.sh"
command -v wrk >/dev/null || install_missing wrk
command -v nginx >/dev/null || install_missing nginx-light
command -v curl >/dev/null || install_missing curl
install_node
(cd "$BENCH_DIR/mcp" && { npm ls --depth=0 >/dev/null 2>&1 || npm ci --no-audit --no-fund --loglevel=error; })
ulimit -n 8192 2>/dev/null || ulimit -n "$(ulimit -Hn)"

RUN_DIR="$(mktemp -d "${TMPDIR:-/tmp}/hud-parallel.XXXXXX")"
chmod 755 "$RUN_DIR"
STARTED_PIDS=()
stop_pid() {
  local pid=$1
  kill -0 "$pid" 2>/dev/null || return 0
  kill "$pid" 2>/dev/null || true
  for _ in $(seq 1 30); do kill -0 "$pid" 2>/dev/null || return 0; sleep 0.1; done
  kill -9 "$pid" 2>/dev/null || true
}
cleanup() {
  local pid children=()
  for pid in "${STARTED_PIDS[@]}"; do
    mapfile -t -O "${#children[@]}" children < <(pgrep -P "$pid" 2>/dev/null || true)
  done
  for pid in "${STARTED_PIDS[@]}" "${children[@]}"; do stop_pid "$pid"; done
  for pid in "${STARTED_PIDS[@]}"; do wait "$pid" 2>/dev/null || true; done
  if [[ "${BENCH_KEEP:-0}" == 1 ]]; then log "run files kept in $RUN_DIR"; else rm -rf "$RUN_DIR"; fi
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# start NAME COMMAND...: a server whose output names its port; sets PORT[NAME], PID[NAME].
declare -A PORT PID
start() {
  local name=$1 log="$RUN_DIR/$1.log" port=""
  shift
  "$@" >"$log" 2>&1 </dev/null &
  PID[$name]=$!
  STARTED_PIDS+=("${PID[$name]}")
  for _ in $(seq 150); do
    port="$(grep -aoE '(127\.0\.0\.1:|listening )[0-9]+' "$log" | head -1 | grep -oE '[0-9]+$' || true)"
    [[ -n "$port" ]] && break
    kill -0 "${PID[$name]}" 2>/dev/null || die "$name exited at start: $(cat "$log")"
    sleep 0.1
  done
  [[ -n "$port" ]] || die "$name named no port"
  PORT[$name]=$port
}

# initialize then notifications/initialized; prints the session id.
open_session() {
  local url="$1" headers="$RUN_DIR/headers" id
  curl -s -D "$headers" -o /dev/null -H 'Content-Type: application/json' \
    -H 'Accept: application/json, text/event-stream' \
    -d '{"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"'$REVISION'","capabilities":{},"clientInfo":{"name":"bench","version":"1"}}}' \
    "$url"
  id="$(grep -i '^mcp-session-id:' "$headers" | tr -d '\r' | awk '{print $2}')"
  [[ -n "$id" ]] || die "no session from $url"
  curl -s -o /dev/null -H 'Content-Type: application/json' \
    -H 'Accept: application/json, text/event-stream' -H "Mcp-Session-Id: $id" \
    -H "MCP-Protocol-Version: $REVISION" \
    -d '{"jsonrpc":"2.0","method":"notifications/initialized"}' "$url"
  echo "$id"
}

PROBLEMS=()
problem() { PROBLEMS+=("$*"); log "problem: $*"; }
r() { sed -n "s/^RESULT $2=//p" "$1" | head -n1; }
median() { printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", (b > 0) ? a / b : 0 }'; }
wrk_threads() { echo $(($1 < 4 ? $1 : 4)); }

# --- the servers -----------------------------------------------------------------------------
OURS=(ours)
start ours "$BINARY" ui --port 0
if [[ -n "$BEFORE" ]]; then start before "$BEFORE" ui --port 0; OURS+=(before); fi
start sdk node "$BENCH_DIR/mcp/sdk_http_server.mjs" 0

WWW="$RUN_DIR/www"
mkdir -p "$WWW" "$RUN_DIR/temp"
curl -sS --max-time 5 -o "$WWW/status.json" "http://127.0.0.1:${PORT[ours]}/api/status"
chmod 644 "$WWW"/*
chmod 755 "$WWW"
NGINX_PORT=$(node -e 'const s = require("net").createServer(); s.listen(0, "127.0.0.1", () => { console.log(s.address().port); s.close(); });')
cat >"$RUN_DIR/nginx.conf" <<CONF
worker_processes auto;
worker_rlimit_nofile 8192;
daemon off;
pid $RUN_DIR/nginx.pid;
error_log $RUN_DIR/nginx.error.log warn;
events { worker_connections 4096; }
http {
    access_log off;
    keepalive_timeout 0;
    server_tokens off;
    etag off;
    types { }
    client_body_temp_path $RUN_DIR/temp/body;
    proxy_temp_path $RUN_DIR/temp/proxy;
    fastcgi_temp_path $RUN_DIR/temp/fastcgi;
    uwsgi_temp_path $RUN_DIR/temp/uwsgi;
    scgi_temp_path $RUN_DIR/temp/scgi;
    server {
        listen 127.0.0.1:$NGINX_PORT backlog=128;
        add_header Access-Control-Allow-Origin "*" always;
        location = /api/status { default_type application/json; alias $WWW/status.json; }
        location / { return 404; }
    }
}
CONF
nginx -p "$RUN_DIR" -e "$RUN_DIR/nginx.error.log" -c "$RUN_DIR/nginx.conf" >"$RUN_DIR/nginx.out" 2>&1 </dev/null &
PID[nginx]=$!
STARTED_PIDS+=("${PID[nginx]}")
PORT[nginx]=$NGINX_PORT
for _ in $(seq 100); do [[ -n "$(ss -Htln "sport = :$NGINX_PORT")" ]] && break; sleep 0.1; done
[[ -n "$(ss -Htln "sport = :$NGINX_PORT")" ]] || die "nginx did not listen"

declare -A SESSION
for name in "${OURS[@]}" sdk; do SESSION[$name]="$(open_session "http://127.0.0.1:${PORT[$name]}/mcp")"; done
threads_of() { awk '/^Threads:/ { print $2 }' "/proc/$1/status"; }

# status_run OUT SERVER CONNECTIONS
status_run() {
  local out=$1 server=$2 c=$3
  timeout $((SECONDS_PER_RUN + 30)) wrk -t"$(wrk_threads "$c")" -c"$c" -d"${SECONDS_PER_RUN}s" --timeout 5s \
    --latency -H 'Connection: close' -s "$BENCH_DIR/hud/report.lua" \
    "http://127.0.0.1:${PORT[$server]}/api/status" >"$out" 2>&1 || problem "wrk failed: $out"
  local e
  for e in connect read write timeout status; do
    [[ "$(r "$out" errors_$e)" == 0 ]] || problem "$server /api/status c=$c: $(r "$out" errors_$e) $e errors"
  done
}
# mcp_run OUT SERVER CONNECTIONS: writes RESULT rps= and p99_us= like report.lua.
mcp_run() {
  local out=$1 server=$2 c=$3 text checks
  text="$(timeout $((SECONDS_PER_RUN + 30)) wrk -t"$(wrk_threads "$c")" -c"$c" -d"${SECONDS_PER_RUN}s" \
    -s "$BENCH_DIR/mcp/http_calls.lua" -H 'Content-Type: application/json' \
    -H 'Accept: application/json, text/event-stream' -H "Mcp-Session-Id: ${SESSION[$server]}" \
    -H "MCP-Protocol-Version: $REVISION" "http://127.0.0.1:${PORT[$server]}/mcp" 2>&1)" \
    || problem "wrk failed against $server /mcp"
  printf '%s\n' "$text" >"$out"
  checks="$(grep '^answered' <<<"$text" || true)"
  echo "RESULT rps=$(awk '/^Requests\/sec/ {print $2}' <<<"$text")" >>"$out"
  echo "RESULT p99_us=$(awk '{print $8}' <<<"$checks")" >>"$out"
  [[ -n "$checks" && "$(awk '{print $4}' <<<"$checks")" == 0 ]] || problem "$server /mcp c=$c: bad answers ($checks)"
  grep -q 'Socket errors' <<<"$text" && problem "$server /mcp c=$c: $(grep 'Socket errors' <<<"$text")"
  return 0
}

LOAD_BEFORE=$(cut -d' ' -f1-3 /proc/loadavg)
log "ours pid ${PID[ours]} ($(threads_of "${PID[ours]}") threads)${BEFORE:+, before pid ${PID[before]} ($(threads_of "${PID[before]}") threads)}," \
  "nginx pid ${PID[nginx]}, sdk pid ${PID[sdk]}; load average $LOAD_BEFORE"
declare -A RPS P99
for round in $(seq "$ROUNDS"); do
  for c in "${CONNECTION_COUNTS[@]}"; do
    for route in status mcp; do
      if [[ $route == status ]]; then servers=("${OURS[@]}" nginx); else servers=("${OURS[@]}" sdk); fi
      # Which server goes first alternates from round to round.
      ((round % 2)) || servers=($(printf '%s\n' "${servers[@]}" | tac))
      for server in "${servers[@]}"; do
        out="$RUN_DIR/$route.$server.c$c.$round.txt"
        if [[ $route == status ]]; then status_run "$out" "$server" "$c"; else mcp_run "$out" "$server" "$c"; fi
        RPS[$route.$server.$c]+="$(r "$out" rps) "
        P99[$route.$server.$c]+="$(r "$out" p99_us) "
        log "round $round $route c=$c $server: $(r "$out" rps) req/s, p99 $(r "$out" p99_us) µs"
      done
    done
  done
done

# --- a small request while trainings run -----------------------------------------------------
log "generating and importing $ORDERS orders"
node "$BENCH_DIR/orders/export.mjs" "$ORDERS" >"$RUN_DIR/orders.csv"
"$BINARY" import-orders "$RUN_DIR/orders.csv" --data "$RUN_DIR/store.db" >/dev/null
for name in "${OURS[@]}"; do cp "$RUN_DIR/store.db" "$RUN_DIR/$name.db"; done
for name in "${OURS[@]}"; do
  program=$BINARY
  [[ $name == before ]] && program=$BEFORE
  start "train_$name" "$program" ui --port 0 --data "$RUN_DIR/$name.db"
done
# probe NAME TRAINING(0/1): one GET /nope, sent 0.1 s after a POST /api/rto/train when
# TRAINING; prints the GET's time in µs and, with TRAINING, the training's. Runs in a
# subshell: its problems go to a file, read when the report is written.
probe_problem() { echo "$*" >>"$RUN_DIR/probe.problems"; log "problem: $*"; }
probe() {
  local name=$1 training=$2 port=${PORT[train_$1]} trainer="" out="$RUN_DIR/probe.$1"
  if ((training)); then
    # The whole request written at once, as a browser's fetch does: it is in the socket
    # before the server accepts it.
    (
      t0=$(date +%s%N)
      exec 3<>"/dev/tcp/127.0.0.1/$port"
      printf 'POST /api/rto/train HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 0\r\n\r\n' >&3
      head -c 15 <&3 >"$out.status"
      cat <&3 >/dev/null
      echo "$(( ($(date +%s%N) - t0) / 1000 ))" >"$out.train"
    ) &
    trainer=$!
    STARTED_PIDS+=("$trainer")
  fi
  sleep 0.1
  local took
  took=$(curl -s -o /dev/null -w '%{http_code} %{time_total}' "http://127.0.0.1:$port/nope")
  [[ ${took% *} == 404 ]] || probe_problem "$name: GET /nope answered ${took% *}"
  local trained=0
  if [[ -n "$trainer" ]]; then
    wait "$trainer" || probe_problem "$name: the training request failed"
    [[ "$(cat "$out.status")" == "HTTP/1.1 200 OK" ]] || probe_problem "$name: training answered $(cat "$out.status")"
    trained=$(cat "$out.train")
  fi
  echo "$(awk -v t="${took#* }" 'BEGIN { printf "%d", t * 1e6 }') $trained"
}
# p_of PERCENT VALUES...: the nearest-rank percentile.
p_of() {
  local p=$1
  shift
  printf '%s\n' "$@" | sort -g | awk -v p="$p" '{ v[NR] = $1 } END { i = int((p * NR + 99) / 100); if (i < 1) i = 1; print v[i] }'
}
PROBES="${BENCH_PROBES:-20}"
declare -A PROBE_US TRAIN_US
for i in $(seq "$PROBES"); do
  for name in "${OURS[@]}"; do
    for training in 0 1; do
      read -r took trained < <(probe "$name" "$training")
      PROBE_US[$name.$training]+="$took "
      ((training)) && TRAIN_US[$name]+="$trained "
    done
  done
done
LOAD_AFTER=$(cut -d' ' -f1-3 /proc/loadavg)

# --- report ----------------------------------------------------------------------------------
echo
echo "Dashboard connections in parallel, loopback, $(date -u +%Y-%m-%dT%H:%M:%SZ)"
echo "machine: $(nproc) CPUs usable, Linux $(uname -r), $(nginx -v 2>&1 | sed 's/.*: //'), node $(node --version)"
echo "wrk ${SECONDS_PER_RUN}s runs, threads min(connections, 4), $ROUNDS rounds, medians; load average before $LOAD_BEFORE, after $LOAD_AFTER"
echo "ours: $BINARY ($(threads_of "${PID[ours]}") threads)"
[[ -n "$BEFORE" ]] && echo "before: $BEFORE ($(threads_of "${PID[before]}") threads)"
echo
printf '%-12s %5s %12s %12s %12s %9s %9s\n' route conns ours "${BEFORE:+before}" other "ours/oth" "${BEFORE:+bef/oth}"
for route in status mcp; do
  other=nginx
  [[ $route == mcp ]] && other=sdk
  for c in "${CONNECTION_COUNTS[@]}"; do
    # shellcheck disable=SC2086
    o=$(median ${RPS[$route.ours.$c]}); x=$(median ${RPS[$route.$other.$c]}); b=""
    # shellcheck disable=SC2086
    [[ -n "$BEFORE" ]] && b=$(median ${RPS[$route.before.$c]})
    printf '%-12s %5s %12.0f %12s %12.0f %8sx %8s\n' "/api/$route" "$c" "$o" "${b:+$(printf '%.0f' "$b")}" "$x" \
      "$(ratio "$o" "$x")" "${b:+$(ratio "$b" "$x")x}"
    echo "      every round, ours: ${RPS[$route.ours.$c]}| ${BEFORE:+before: ${RPS[$route.before.$c]}| }$other: ${RPS[$route.$other.$c]}"
  done
done | sed 's|/api/mcp|/mcp|'
echo "(other: nginx for /api/status, the SDK server for /mcp; targets: /api/status ours/nginx >= 1.0, /mcp ours/sdk >= 12)"
echo
echo "GET /nope sent 0.1 s into a POST /api/rto/train on a store of $ORDERS orders, $PROBES times each (µs):"
for name in "${OURS[@]}"; do
  # shellcheck disable=SC2086
  printf '  %-7s idle p50 %7d p99 %7d | during a training p50 %7d p99 %7d | the training p50 %8d\n' \
    "$name" "$(p_of 50 ${PROBE_US[$name.0]})" "$(p_of 99 ${PROBE_US[$name.0]})" \
    "$(p_of 50 ${PROBE_US[$name.1]})" "$(p_of 99 ${PROBE_US[$name.1]})" "$(p_of 50 ${TRAIN_US[$name]})"
done

[[ -f "$RUN_DIR/probe.problems" ]] && mapfile -t -O "${#PROBLEMS[@]}" PROBLEMS <"$RUN_DIR/probe.problems"
if ((${#PROBLEMS[@]})); then
  echo
  for p in "${PROBLEMS[@]}"; do echo "problem: $p"; done
  exit 1
fi
