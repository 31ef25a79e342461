#!/usr/bin/env bash
# The durable store's costs, on loopback, in one run:
#   1. webhook throughput and p99 with 64 concurrent clients, the dashboard in memory against
#      the dashboard on a store file (--data), runs alternating for several rounds;
#   2. `status` on a store holding 100,000 assessments against `status` without a store.
#
#   bench/store_bench.sh [SECONDS]     SECONDS per wrk run (default 10)
#
# Environment: BENCH_CONNECTIONS (64), BENCH_ROUNDS (3), VANTORELL_BINARY.
set -euo pipefail

BENCH_DIR="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
REPO_ROOT="$(cd "$BENCH_DIR/.." && pwd)"
BINARY="${VANTORELL_BINARY:-$REPO_ROOT/build/src/main/vantorell-shopify}"
SECONDS_PER_RUN="${1:-10}"
CONNECTIONS="${BENCH_CONNECTIONS:-64}"
ROUNDS="${BENCH_ROUNDS:-3}"

. "$REPO_ROOT/scripts/install_missing.sh"
install_missing wrk hyperfine sqlite3

work="$(mktemp -d)"
server=""
cleanup() {
  [[ -n "$server" ]] && kill "$server" 2>/dev/null && wait "$server" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

# Starts `ui` on a free port with the given extra arguments; sets $server and $port.
start_ui() {
  local out="$work/ui.out"
  "$BINARY" ui --port 0 "$@" >"$out" 2>&1 &
  server=$!
  for _ in $(seq 100); do
    port="$(sed -n 's/.*http:\/\/127\.0\.0\.1:\([0-9]*\).*/\1/p' "$out" | head -1)"
    [[ -n "$port" ]] && return 0
    sleep 0.05
  done
  echo "the dashboard did not start: $(cat "$out")" >&2
  exit 1
}

stop_ui() { kill "$server" && wait "$server" 2>/dev/null || true; server=""; }

# One wrk run against a fresh server; prints "rps p99_us errors".
run_once() {
  start_ui "$@"
  local result
  result="$(REPORT_LUA="$BENCH_DIR/hud/report.lua" wrk -t2 -c"$CONNECTIONS" -d"${SECONDS_PER_RUN}s" \
    -s "$BENCH_DIR/store/webhooks.lua" "http://127.0.0.1:$port")"
  stop_ui
  local rps p99 errors
  rps="$(sed -n 's/^RESULT rps=//p' <<<"$result")"
  p99="$(sed -n 's/^RESULT p99_us=//p' <<<"$result")"
  errors="$(sed -n 's/^RESULT errors_\(status\|connect\|read\|write\|timeout\)=//p' <<<"$result" |
    paste -sd+ | bc)"
  echo "$rps $p99 $errors"
}

median() { sort -n | awk '{a[NR]=$1} END {print (NR % 2) ? a[(NR+1)/2] : (a[NR/2]+a[NR/2+1])/2}'; }

: >"$work/memory" && : >"$work/durable"
for round in $(seq "$ROUNDS"); do
  echo "round $round: in memory" >&2
  run_once >>"$work/memory"
  echo "round $round: --data" >&2
  run_once --data "$work/store-$round.db" >>"$work/durable"
done

report() {  # label file
  printf '%-10s rps %-10s p99 %-8s µs  (runs: %s; errors: %s)\n' "$1" \
    "$(cut -d' ' -f1 "$2" | median)" "$(cut -d' ' -f2 "$2" | median)" \
    "$(cut -d' ' -f1 "$2" | paste -sd' ')" "$(cut -d' ' -f3 "$2" | paste -sd+ | bc)"
}
echo "webhooks, $CONNECTIONS concurrent clients, ${SECONDS_PER_RUN}s runs, median of $ROUNDS:"
report "memory" "$work/memory"
report "--data" "$work/durable"
awk 'NR==FNR {m[FNR]=$1; next} {print $1 / m[FNR]}' "$work/memory" "$work/durable" | median |
  xargs printf 'durable / memory throughput (median of paired runs): %.2f\n'

# A store of 100,000 assessments, written by the program's own schema.
big="$work/big.db"
"$BINARY" status --data "$big" >/dev/null
sqlite3 "$big" "
  WITH RECURSIVE n(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM n WHERE x < 100000)
  INSERT INTO assessments (recorded_at, checkout_id, risk_score_pct, risk_category, reasons,
                           recommended_action, whatsapp_recovery_message, high_risk)
  SELECT 1781600000 + x, 'chk_' || x, 85.0, 'HIGH_RISK_FRAUD', '[\"COD payment\"]',
         'CONVERT_TO_PREPAID_WITH_10PCT_DISCOUNT_OR_BLOCK',
         'Hi Asha! We noticed you left items in your cart.', 1 FROM n;
  UPDATE counters SET value = 100000 WHERE name IN ('carts_intercepted', 'cod_blocked');
  PRAGMA wal_checkpoint(TRUNCATE);" >/dev/null
NO_COLOR=1 hyperfine -N --warmup 20 --runs 200 \
  "$BINARY status --data $big" "$BINARY status"
