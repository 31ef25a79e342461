#!/usr/bin/env bash
# /api/analytics and /api/status on a store of a million checkouts and a million orders while
# Shopify's checkout webhooks arrive, for two binaries side by side (the one before a change
# and the one after), rounds alternating, each on a fresh copy of the same file:
#   1. the store is written once (bench/store_scale/make_store.sh) with the first binary's
#      schema; the second opens its copy as an upgrade would (a migration, if any, is timed
#      in the start-up figure);
#   2. per run: `ui --data COPY`, webhooks from wrk (BENCH_WEBHOOK_CONNECTIONS connections,
#      each waiting BENCH_DELAY_MS between deliveries), and one client (store_scale/latency.mjs)
#      asking each route in turn, one request at a time, for SECONDS: its percentiles;
#   3. the figures each binary answers on an untouched copy, compared byte for byte.
#
#   bench/store_scale_bench.sh BEFORE_BINARY AFTER_BINARY [SECONDS]
#
# Environment: BENCH_ROWS (1000000), BENCH_ROUNDS (2), BENCH_WEBHOOK_CONNECTIONS (4),
# BENCH_DELAY_MS (20), BENCH_STORE (reuse this file instead of writing one).
set -euo pipefail

BENCH_DIR="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
REPO_ROOT="$(cd "$BENCH_DIR/.." && pwd)"
BEFORE="$1"
AFTER="$2"
SECONDS_PER_RUN="${3:-10}"
ROWS="${BENCH_ROWS:-1000000}"
ROUNDS="${BENCH_ROUNDS:-2}"
HOOK_CONNECTIONS="${BENCH_WEBHOOK_CONNECTIONS:-4}"
export DELAY_MS="${BENCH_DELAY_MS:-20}"
export CHECKOUT_FIXTURE="$REPO_ROOT/tests/shopify/fixtures/checkout_cod.json"

. "$REPO_ROOT/scripts/install_missing.sh"
install_missing wrk sqlite3 curl
install_node

work="$(mktemp -d)"
server=""
hooks=""
cleanup() {
  [[ -n "$hooks" ]] && kill "$hooks" 2>/dev/null && wait "$hooks" 2>/dev/null
  [[ -n "$server" ]] && kill "$server" 2>/dev/null && wait "$server" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

base="${BENCH_STORE:-$work/base.db}"
if [[ ! -e "$base" ]]; then
  echo "writing $ROWS checkouts and $ROWS orders..." >&2
  t0=$(date +%s.%N)
  "$BENCH_DIR/store_scale/make_store.sh" "$BEFORE" "$base" "$ROWS" >/dev/null
  echo "written in $(echo "$(date +%s.%N) - $t0" | bc) s: $(du -h "$base" | cut -f1)" >&2
fi

# Starts `ui` on a fresh copy of the store; sets $server, $port and $online_s (from the start
# to the first answer of /api/status).
start_ui() {  # binary
  cp "$base" "$work/run.db"
  local out="$work/ui.out"
  local t0
  t0=$(date +%s.%N)
  "$1" ui --port 0 --data "$work/run.db" >"$out" 2>&1 &
  server=$!
  port=""
  for _ in $(seq 1200); do
    port="$(sed -n 's/.*http:\/\/127\.0\.0\.1:\([0-9]*\).*/\1/p' "$out" | head -1)"
    if [[ -n "$port" ]] && curl -sf "http://127.0.0.1:$port/api/status" >/dev/null; then
      online_s=$(echo "$(date +%s.%N) - $t0" | bc)
      return 0
    fi
    sleep 0.05
  done
  echo "the dashboard did not start: $(cat "$out")" >&2
  exit 1
}

stop_ui() {
  kill "$server" && wait "$server" 2>/dev/null || true
  server=""
}

# One run: webhooks in the background, one route measured; prints "p50_us p99_us max_us rps
# webhooks_per_s errors".
measure() {  # route
  local hook_out="$work/hooks.out"
  wrk -t1 -c"$HOOK_CONNECTIONS" -d"$((SECONDS_PER_RUN + 2))s" -s "$BENCH_DIR/store_scale/webhooks.lua" \
    "http://127.0.0.1:$port" >"$hook_out" 2>&1 &
  hooks=$!
  sleep 1
  local result
  result="$(node "$BENCH_DIR/store_scale/latency.mjs" "$port" "$1" "$SECONDS_PER_RUN")"
  wait "$hooks" || true
  hooks=""
  local rps refused
  rps="$(sed -n 's/^Requests\/sec: *//p' "$hook_out")"
  # A webhook not answered 200 counts as an error too.
  refused="$(sed -n 's/^ *Non-2xx or 3xx responses: *//p' "$hook_out")"
  local r
  r() { sed -n "s/.*[ ]$1=\([^ ]*\).*/\1/p" <<<" ${result#RESULT }"; }
  echo "$(r p50_us) $(r p99_us) $(r max_us) $(r rps) ${rps:-0} $(( $(r errors) + ${refused:-0} ))"
}

: >"$work/results"
for round in $(seq "$ROUNDS"); do
  for which in before after; do
    binary="$BEFORE"; [[ "$which" == after ]] && binary="$AFTER"
    echo "round $round: $which" >&2
    start_ui "$binary"
    for route in /api/analytics /api/status; do
      echo "$which $route $online_s $(measure "$route")" >>"$work/results"
    done
    stop_ui
  done
done

median() { sort -n | awk '{a[NR]=$1} END {print (NR % 2) ? a[(NR+1)/2] : (a[NR/2]+a[NR/2+1])/2}'; }
col() { awk -v w="$1" -v r="$2" -v c="$3" '$1 == w && $2 == r {print $c}' "$work/results"; }
echo
echo "$ROWS checkouts and orders; webhooks from $HOOK_CONNECTIONS connections, ${DELAY_MS} ms apart;"
echo "${SECONDS_PER_RUN}s per route and run, median of $ROUNDS runs (µs; requests one at a time):"
printf '%-8s %-15s %10s %10s %10s %10s %12s %8s %10s\n' binary route p50 p99 max req/s webhooks/s errors online_s
for which in before after; do
  for route in /api/analytics /api/status; do
    printf '%-8s %-15s %10s %10s %10s %10s %12s %8s %10s\n' "$which" "$route" \
      "$(col $which $route 4 | median)" "$(col $which $route 5 | median)" \
      "$(col $which $route 6 | median)" "$(col $which $route 7 | median)" \
      "$(col $which $route 8 | median)" "$(col $which $route 9 | paste -sd+ | bc)" \
      "$(col $which $route 3 | median)"
  done
done

# The same figures from both, on untouched copies.
start_ui "$BEFORE"; curl -sf "http://127.0.0.1:$port/api/analytics" >"$work/before.json"; stop_ui
start_ui "$AFTER"; curl -sf "http://127.0.0.1:$port/api/analytics" >"$work/after.json"; stop_ui
if cmp -s "$work/before.json" "$work/after.json"; then
  echo "/api/analytics on the untouched store: the same $(wc -c <"$work/before.json") bytes from both"
else
  echo "/api/analytics differs:"; diff <(tr ',' '\n' <"$work/before.json") <(tr ',' '\n' <"$work/after.json") || true
  exit 1
fi
