#!/usr/bin/env bash
# The dashboard's HTTP server against nginx serving the same bytes, on loopback.
#
#   bench/hud_vs_nginx.sh [SECONDS]      SECONDS per wrk run (default 10)
#
# Environment: BENCH_THREADS (wrk threads, 2), BENCH_CONNECTIONS (32), BENCH_ROUNDS (3),
# VANTORELL_BINARY (build/src/main/vantorell-shopify), BENCH_KEEP=1 keeps the run directory.
#
# Both servers close every connection after one answer (the dashboard always does; nginx is
# set to keepalive_timeout 0), and wrk sends "Connection: close", so each request costs a
# connect, an accept and a close on both sides. Runs alternate between the servers, route
# by route, for several rounds, and the median per server is compared: on a shared machine
# other work then weighs on both alike.
#
# Then: dashboard throughput on /api/status with 100 half-sent requests held open, against
# clean runs of the same length; resident memory of the dashboard idle and with 1,000 idle
# connections. Exits 1 when a run had errors or a check failed (the targets are reported,
# not enforced).
set -euo pipefail

BENCH_DIR="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
REPO_ROOT="$(cd "$BENCH_DIR/.." && pwd)"
HELPERS="$BENCH_DIR/hud"
BINARY="${VANTORELL_BINARY:-$REPO_ROOT/build/src/main/vantorell-shopify}"
SECONDS_PER_RUN="${1:-10}"
THREADS="${BENCH_THREADS:-2}"
CONNECTIONS="${BENCH_CONNECTIONS:-32}"
ROUNDS="${BENCH_ROUNDS:-3}"
HALF_SENT=100
IDLE_CONNECTIONS=1000
# The dashboard drops a request that has not arrived in full within 10 s, so a run with
# half-sent requests must fit inside that, counting the time to open them.
HALF_SENT_WINDOW=$((SECONDS_PER_RUN < 7 ? SECONDS_PER_RUN : 7))

log() { printf '[hud-vs-nginx] %s\n' "$*" >&2; }
die() { log "FAIL: $*"; exit 1; }
[[ "$SECONDS_PER_RUN" =~ ^[1-9][0-9]*$ ]] || die "SECONDS must be a positive whole number"
((ROUNDS >= 1)) || die "BENCH_ROUNDS must be at least 1"

. "$REPO_ROOT/scripts/install_missing.sh"
command -v wrk >/dev/null || install_missing wrk
command -v nginx >/dev/null || install_missing nginx-light
command -v node >/dev/null || die "node is needed for the connection tools"
command -v curl >/dev/null || install_missing curl
[[ -x "$BINARY" ]] || die "no program at $BINARY (build it or set VANTORELL_BINARY)"

# 1,000 idle connections need more descriptors than the usual 1,024, in the servers and the
# tools alike; everything started below inherits this.
ulimit -n 8192 2>/dev/null || ulimit -n "$(ulimit -Hn)"

RUN_DIR="$(mktemp -d "${TMPDIR:-/tmp}/hud-vs-nginx.XXXXXX")"
# nginx's workers drop root, and must still read the files they serve.
chmod 755 "$RUN_DIR"

. "$BENCH_DIR/lib/started_servers.sh"

free_port() {
  node -e 'const s = require("net").createServer(); s.listen(0, "127.0.0.1", () => { console.log(s.address().port); s.close(); });'
}

# wait_for_port PID PORT NAME: up to 10 s for a listener on 127.0.0.1:PORT.
wait_for_port() {
  local pid=$1 port=$2 name=$3
  for _ in $(seq 1 100); do
    kill -0 "$pid" 2>/dev/null || die "$name exited at start (see $RUN_DIR)"
    if [[ -n "$(ss -Htln "sport = :$port")" ]]; then return 0; fi
    sleep 0.1
  done
  die "$name did not listen on port $port within 10 s"
}

# A server's time on a CPU and time spent runnable but waiting for one, in ns, summed over
# the threads of the given processes (/proc/PID/task/TID/schedstat). The wait shows how much
# the other work on the machine held the server back.
server_sched() {
  local cpu=0 wait=0 pid task a b
  for pid in "$@"; do
    for task in /proc/"$pid"/task/*; do
      read -r a b _ <"$task/schedstat" 2>/dev/null || continue
      cpu=$((cpu + a)); wait=$((wait + b))
    done
  done
  echo "$cpu $wait"
}
rss_kib() { awk '/^VmRSS:/ { print $2 }' "/proc/$1/status"; }

HUD_PORT=$(free_port)
NGINX_PORT=$(free_port)
[[ "$HUD_PORT" != "$NGINX_PORT" ]] || NGINX_PORT=$(free_port)

# --- the dashboard -------------------------------------------------------------------------
"$BINARY" ui --port "$HUD_PORT" >"$RUN_DIR/hud.log" 2>&1 </dev/null &
HUD_PID=$!
STARTED_PIDS+=("$HUD_PID")
wait_for_port "$HUD_PID" "$HUD_PORT" dashboard
sleep 0.5
HUD_RSS_START=$(rss_kib "$HUD_PID")
HUD_THREADS=$(awk '/^Threads:/ { print $2 }' "/proc/$HUD_PID/status")

# --- nginx, serving the dashboard's own answers as files --------------------------------------
WWW="$RUN_DIR/www"
mkdir -p "$WWW" "$RUN_DIR/temp"
curl -sS --max-time 5 -o "$WWW/status.json" "http://127.0.0.1:$HUD_PORT/api/status"
curl -sS --max-time 5 -o "$WWW/search.json" "http://127.0.0.1:$HUD_PORT/api/search?q=headphon"
curl -sS --max-time 5 -o "$WWW/404.txt" "http://127.0.0.1:$HUD_PORT/nope"
chmod 644 "$WWW"/*
chmod 755 "$WWW"

cat >"$RUN_DIR/nginx.conf" <<CONF
worker_processes auto;
worker_rlimit_nofile 8192;
master_process on;
daemon off;
pid $RUN_DIR/nginx.pid;
error_log $RUN_DIR/nginx.error.log warn;
events { worker_connections 4096; }
http {
    access_log off;
    # Like the dashboard: one answer per connection, then close.
    keepalive_timeout 0;
    # Keep the head close to the dashboard's: no version, no ETag, no Accept-Ranges.
    server_tokens off;
    etag off;
    max_ranges 0;
    types { }
    client_body_temp_path $RUN_DIR/temp/body;
    proxy_temp_path $RUN_DIR/temp/proxy;
    fastcgi_temp_path $RUN_DIR/temp/fastcgi;
    uwsgi_temp_path $RUN_DIR/temp/uwsgi;
    scgi_temp_path $RUN_DIR/temp/scgi;
    server {
        # The dashboard listens with a backlog of 128 too.
        listen 127.0.0.1:$NGINX_PORT backlog=128;
        root $WWW;
        add_header Access-Control-Allow-Origin "*" always;
        add_header Access-Control-Allow-Methods "GET, POST, OPTIONS" always;
        add_header Access-Control-Allow-Headers "Content-Type" always;
        location = /api/status { default_type application/json; alias $WWW/status.json; }
        location = /api/search { default_type application/json; alias $WWW/search.json; }
        error_page 404 /404.txt;
        location = /404.txt { internal; default_type text/plain; }
        location / { return 404; }
        # Connections accepted against requests served, to see that none was reused.
        location = /nginx_status { stub_status; }
    }
}
CONF
nginx -t -q -p "$RUN_DIR" -e "$RUN_DIR/nginx.error.log" -c "$RUN_DIR/nginx.conf" \
  || die "nginx rejected its configuration"
nginx -p "$RUN_DIR" -e "$RUN_DIR/nginx.error.log" -c "$RUN_DIR/nginx.conf" \
  >"$RUN_DIR/nginx.out" 2>&1 </dev/null &
NGINX_PID=$!
STARTED_PIDS+=("$NGINX_PID")
wait_for_port "$NGINX_PID" "$NGINX_PORT" nginx
sleep 0.3
# The master and its workers, as one space-separated list.
nginx_pids() { echo "$NGINX_PID $(pgrep -P "$NGINX_PID" | tr '\n' ' ')"; }
NGINX_WORKERS=$(pgrep -P "$NGINX_PID" | wc -l)

ROUTES=(status search notfound)
declare -A ROUTE_PATH=([status]=/api/status [search]='/api/search?q=headphon' [notfound]=/nope)
declare -A SERVER_PORT=([hud]=$HUD_PORT [nginx]=$NGINX_PORT)

PROBLEMS=()
problem() { PROBLEMS+=("$*"); log "problem: $*"; }

# --- both servers close each connection after the answer ---------------------------------------
log "checking that each server answers and then closes a keep-alive request"
declare -A HEAD_BYTES BODY_BYTES
for route in "${ROUTES[@]}"; do
  for server in hud nginx; do
    if line=$(timeout 10 node "$HELPERS/closes_after_answer.mjs" "${SERVER_PORT[$server]}" "${ROUTE_PATH[$route]}"); then
      :
    else
      problem "$server ${ROUTE_PATH[$route]}: $line"
    fi
    log "  $server ${ROUTE_PATH[$route]}: $line"
    HEAD_BYTES[$server.$route]=$(sed -n 's/.*head_bytes=\([0-9]*\).*/\1/p' <<<"$line")
    BODY_BYTES[$server.$route]=$(sed -n 's/.*body_bytes=\([0-9]*\).*/\1/p' <<<"$line")
  done
done

# --- wrk runs ------------------------------------------------------------------------------
r() { sed -n "s/^RESULT $2=//p" "$1" | head -n1; }

# run_wrk OUT SERVER PATH SECONDS: one wrk run; also writes the server's CPU time and its
# wait for a CPU during the run.
run_wrk() {
  local out=$1 server=$2 path=$3 secs=$4 pids cpu0 wait0 cpu1 wait1
  if [[ $server == hud ]]; then pids=$HUD_PID; else pids=$(nginx_pids); fi
  # shellcheck disable=SC2086
  read -r cpu0 wait0 < <(server_sched $pids)
  timeout $((secs + 30)) wrk -t"$THREADS" -c"$CONNECTIONS" -d"${secs}s" --timeout 5s --latency \
    -H 'Connection: close' -s "$HELPERS/report.lua" "http://127.0.0.1:${SERVER_PORT[$server]}$path" \
    >"$out" 2>&1 || problem "wrk failed against $server $path (see $out)"
  # shellcheck disable=SC2086
  read -r cpu1 wait1 < <(server_sched $pids)
  echo "RESULT server_cpu_ns=$((cpu1 - cpu0))" >>"$out"
  echo "RESULT server_wait_ns=$((wait1 - wait0))" >>"$out"
}

# check_run OUT WHAT EXPECT_404: no socket errors, and only the answers expected.
check_run() {
  local out=$1 what=$2 expect_404=$3 e requests
  requests=$(r "$out" requests)
  [[ -n "$requests" && "$requests" -gt 0 ]] || { problem "$what: no requests completed"; return; }
  for e in connect read write timeout; do
    [[ "$(r "$out" errors_$e)" == 0 ]] || problem "$what: $(r "$out" errors_$e) $e errors"
  done
  if [[ $expect_404 == 1 ]]; then
    [[ "$(r "$out" errors_status)" == "$requests" ]] \
      || problem "$what: $(r "$out" errors_status) of $requests answers were 4xx/5xx, expected all"
  else
    [[ "$(r "$out" errors_status)" == 0 ]] || problem "$what: $(r "$out" errors_status) non-2xx answers"
  fi
}

median() { printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", (b > 0) ? a / b : 0 }'; }
# per_request OUT NAME: a server_*_ns figure of a run in µs per request.
per_request() { awk -v t="$(r "$1" "$2")" -v n="$(r "$1" requests)" 'BEGIN { printf "%.1f", (n > 0) ? t / 1000 / n : 0 }'; }

LOAD_BEFORE=$(cut -d' ' -f1-3 /proc/loadavg)
log "dashboard on 127.0.0.1:$HUD_PORT (pid $HUD_PID, $HUD_THREADS threads), nginx on 127.0.0.1:$NGINX_PORT (pid $NGINX_PID, $NGINX_WORKERS workers)"
log "wrk -t$THREADS -c$CONNECTIONS -d${SECONDS_PER_RUN}s, $ROUNDS rounds, load average before: $LOAD_BEFORE"

declare -A RPS P99 CPU WAIT RPS_RATIO P99_RATIO
for round in $(seq 1 "$ROUNDS"); do
  i=0
  for route in "${ROUTES[@]}"; do
    # Which server goes first alternates, so neither always follows the other.
    if (((round + i) % 2)); then order=(nginx hud); else order=(hud nginx); fi
    i=$((i + 1))
    for server in "${order[@]}"; do
      out="$RUN_DIR/wrk.$route.$server.$round.txt"
      run_wrk "$out" "$server" "${ROUTE_PATH[$route]}" "$SECONDS_PER_RUN"
      check_run "$out" "$server ${ROUTE_PATH[$route]} round $round" "$([[ $route == notfound ]] && echo 1 || echo 0)"
      RPS[$route.$server]+="$(r "$out" rps) "
      P99[$route.$server]+="$(r "$out" p99_us) "
      CPU[$route.$server]+="$(per_request "$out" server_cpu_ns) "
      WAIT[$route.$server]+="$(per_request "$out" server_wait_ns) "
      log "round $round $server ${ROUTE_PATH[$route]}: $(r "$out" rps) req/s, p99 $(r "$out" p99_us) µs," \
        "server on a CPU $(per_request "$out" server_cpu_ns) µs/request, waiting for one $(per_request "$out" server_wait_ns) µs/request"
    done
    # The two runs of a round are next to each other in time, so their ratio is the least
    # disturbed by load that comes and goes.
    hud_out="$RUN_DIR/wrk.$route.hud.$round.txt" nginx_out="$RUN_DIR/wrk.$route.nginx.$round.txt"
    RPS_RATIO[$route]+="$(ratio "$(r "$hud_out" rps)" "$(r "$nginx_out" rps)") "
    P99_RATIO[$route]+="$(ratio "$(r "$hud_out" p99_us)" "$(r "$nginx_out" p99_us)") "
  done
done

# --- half-sent requests held open ------------------------------------------------------------
log "dashboard /api/status, ${HALF_SENT_WINDOW} s runs: clean against $HALF_SENT half-sent requests held open"
CLEAN_RPS="" HELD_RPS="" CLEAN_P99="" HELD_P99=""
for round in $(seq 1 "$ROUNDS"); do
  if ((round % 2)); then order=(clean held); else order=(held clean); fi
  for kind in "${order[@]}"; do
    out="$RUN_DIR/wrk.halfsent.$kind.$round.txt"
    if [[ $kind == held ]]; then
      # Opened afresh each run, so all of them stay inside the server's 10 s allowance.
      hold_out="$RUN_DIR/hold.$round.txt"
      timeout $((HALF_SENT_WINDOW + 30)) node "$HELPERS/hold_connections.mjs" "$HUD_PORT" "$HALF_SENT" \
        "$HALF_SENT_WINDOW.8" half >"$hold_out" 2>&1 &
      hold_pid=$!
      STARTED_PIDS+=("$hold_pid")
      for _ in $(seq 1 100); do grep -q '^READY' "$hold_out" && break; sleep 0.05; done
      grep -q "^READY opened=$HALF_SENT failed=0" "$hold_out" || problem "half-sent round $round: $(head -n1 "$hold_out")"
      run_wrk "$out" hud /api/status "$HALF_SENT_WINDOW"
      wait "$hold_pid" || true
      [[ "$(r "$hold_out" still_open)" == "$HALF_SENT" ]] \
        || problem "half-sent round $round: only $(r "$hold_out" still_open) of $HALF_SENT still open at the end of the run"
      [[ "$(r "$hold_out" got_bytes)" == 0 ]] || problem "half-sent round $round: $(r "$hold_out" got_bytes) half-sent requests were answered"
      HELD_RPS+="$(r "$out" rps) "; HELD_P99+="$(r "$out" p99_us) "
    else
      run_wrk "$out" hud /api/status "$HALF_SENT_WINDOW"
      CLEAN_RPS+="$(r "$out" rps) "; CLEAN_P99+="$(r "$out" p99_us) "
    fi
    check_run "$out" "half-sent round $round ($kind)" 0
    log "round $round $kind: $(r "$out" rps) req/s, p99 $(r "$out" p99_us) µs"
  done
done

# --- memory ---------------------------------------------------------------------------------
# Every request on a connection of its own: nginx's count of requests may fall short of its
# accepted connections (those wrk closed unused when a run ended), never exceed it. Read
# before the idle connections below add accepts of their own.
NGINX_STATUS=$(curl -sS --max-time 5 "http://127.0.0.1:$NGINX_PORT/nginx_status" || true)
read -r NGINX_ACCEPTS _ NGINX_REQUESTS < <(sed -n '3p' <<<"$NGINX_STATUS")
[[ -n "${NGINX_ACCEPTS:-}" && "$NGINX_REQUESTS" -le "$NGINX_ACCEPTS" ]] \
  || problem "nginx served ${NGINX_REQUESTS:-?} requests on ${NGINX_ACCEPTS:-?} connections: some were reused"
sleep 1
HUD_RSS_AFTER=$(rss_kib "$HUD_PID")
NGINX_RSS_IDLE=0
for pid in $(nginx_pids); do NGINX_RSS_IDLE=$((NGINX_RSS_IDLE + $(rss_kib "$pid"))); done
log "memory with $IDLE_CONNECTIONS idle connections to each server"
declare -A RSS_HELD
for server in hud nginx; do
  hold_out="$RUN_DIR/idle.$server.txt"
  timeout 40 node "$HELPERS/hold_connections.mjs" "${SERVER_PORT[$server]}" "$IDLE_CONNECTIONS" 3 none \
    >"$hold_out" 2>&1 &
  hold_pid=$!
  STARTED_PIDS+=("$hold_pid")
  for _ in $(seq 1 200); do grep -q '^READY' "$hold_out" && break; sleep 0.05; done
  grep -q "^READY opened=$IDLE_CONNECTIONS failed=0" "$hold_out" || problem "idle $server: $(head -n1 "$hold_out")"
  sleep 1
  if [[ $server == hud ]]; then
    RSS_HELD[$server]=$(rss_kib "$HUD_PID")
  else
    RSS_HELD[$server]=0
    for pid in $(nginx_pids); do RSS_HELD[$server]=$((RSS_HELD[$server] + $(rss_kib "$pid"))); done
  fi
  wait "$hold_pid" || true
  [[ "$(r "$hold_out" still_open)" == "$IDLE_CONNECTIONS" ]] \
    || problem "idle $server: only $(r "$hold_out" still_open) of $IDLE_CONNECTIONS still open when measured"
done
kill -0 "$HUD_PID" 2>/dev/null || problem "the dashboard is no longer running"
kill -0 "$NGINX_PID" 2>/dev/null || problem "nginx is no longer running"
LOAD_AFTER=$(cut -d' ' -f1-3 /proc/loadavg)

# --- report ---------------------------------------------------------------------------------
mib() { awk -v k="$1" 'BEGIN { printf "%.1f MiB", k / 1024 }'; }
verdict() { awk -v v="$1" -v t="$2" -v op="$3" 'BEGIN { ok = (op == ">=") ? (v >= t) : (v <= t); print ok ? "met" : "MISSED" }'; }

echo
echo "Dashboard against nginx, loopback, one request per connection"
echo "machine: $(nproc) cores, Linux $(uname -r), $(nginx -v 2>&1 | sed 's/.*: //'), $(wrk -v 2>&1 | head -n1 | cut -d' ' -f2)"
echo "wrk -t$THREADS -c$CONNECTIONS -d${SECONDS_PER_RUN}s --latency -H 'Connection: close', $ROUNDS rounds, medians"
echo "dashboard: $HUD_THREADS threads; nginx: worker_processes auto ($NGINX_WORKERS workers)"
echo "load average before $LOAD_BEFORE, after $LOAD_AFTER"
echo "nginx accepted ${NGINX_ACCEPTS:-?} connections and read ${NGINX_REQUESTS:-?} requests on them (its own status request included)"
echo
printf '%-24s %10s %10s %6s %10s %10s %6s %9s %9s %9s %9s\n' route "HUD req/s" "nginx" ratio "HUD p99" "nginx p99" ratio \
  "HUD cpu" "nginx cpu" "HUD wait" "nginx wait"
for route in "${ROUTES[@]}"; do
  # shellcheck disable=SC2086
  {
    hr=$(median ${RPS[$route.hud]}); nr=$(median ${RPS[$route.nginx]})
    hp=$(median ${P99[$route.hud]}); np=$(median ${P99[$route.nginx]})
    hc=$(median ${CPU[$route.hud]}); nc=$(median ${CPU[$route.nginx]})
    hw=$(median ${WAIT[$route.hud]}); nw=$(median ${WAIT[$route.nginx]})
    pr=$(ratio "$(median ${RPS_RATIO[$route]})" 1); pp=$(ratio "$(median ${P99_RATIO[$route]})" 1)
  }
  printf '%-24s %10.0f %10.0f %6s %8.2fms %8.2fms %6s %7.1fµs %7.1fµs %7.1fµs %7.1fµs\n' "${ROUTE_PATH[$route]}" \
    "$hr" "$nr" "$(ratio "$hr" "$nr")" "$(awk -v u="$hp" 'BEGIN { print u / 1000 }')" \
    "$(awk -v u="$np" 'BEGIN { print u / 1000 }')" "$(ratio "$hp" "$np")" "$hc" "$nc" "$hw" "$nw"
  echo "    targets: req/s ratio >= 1.0 $(verdict "$(ratio "$hr" "$nr")" 1.0 '>='); p99 ratio <= 1.5 $(verdict "$(ratio "$hp" "$np")" 1.5 '<=')"
  echo "    median of the per-round ratios: req/s $pr, p99 $pp"
  echo "    bytes per answer, head + body: HUD ${HEAD_BYTES[hud.$route]} + ${BODY_BYTES[hud.$route]}, nginx ${HEAD_BYTES[nginx.$route]} + ${BODY_BYTES[nginx.$route]}"
  echo "    every round, req/s HUD: ${RPS[$route.hud]}| nginx: ${RPS[$route.nginx]}"
  echo "    every round, p99 µs HUD: ${P99[$route.hud]}| nginx: ${P99[$route.nginx]}"
done
echo "(cpu: the server's time on a CPU per request; wait: its time runnable but waiting for a CPU"
echo " per request, summed over its threads or workers, from /proc/PID/task/*/schedstat)"
echo
# shellcheck disable=SC2086
{
  cr=$(median $CLEAN_RPS); hr=$(median $HELD_RPS)
  cp=$(median $CLEAN_P99); hp=$(median $HELD_P99)
}
echo "$HALF_SENT half-sent requests held open, dashboard /api/status, ${HALF_SENT_WINDOW} s runs:"
printf '  clean %.0f req/s (p99 %.2f ms), held %.0f req/s (p99 %.2f ms): ratio %s, target >= 0.9 %s\n' \
  "$cr" "$(awk -v u="$cp" 'BEGIN { print u / 1000 }')" "$hr" "$(awk -v u="$hp" 'BEGIN { print u / 1000 }')" \
  "$(ratio "$hr" "$cr")" "$(verdict "$(ratio "$hr" "$cr")" 0.9 '>=')"
echo "  every round, clean: ${CLEAN_RPS}| held: ${HELD_RPS}"
echo
echo "Resident memory (VmRSS):"
echo "  dashboard idle at start $(mib "$HUD_RSS_START"), idle after the runs $(mib "$HUD_RSS_AFTER"), with $IDLE_CONNECTIONS idle connections $(mib "${RSS_HELD[hud]}")"
echo "  nginx (master + workers) idle $(mib "$NGINX_RSS_IDLE"), with $IDLE_CONNECTIONS idle connections $(mib "${RSS_HELD[nginx]}")"

if ((${#PROBLEMS[@]})); then
  echo
  for p in "${PROBLEMS[@]}"; do echo "problem: $p"; done
  exit 1
fi
