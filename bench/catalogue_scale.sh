#!/usr/bin/env bash
# The catalogue at a million products, in one run:
#   1. a product CSV export of 1,000,000 products (about 190 MB, bench/catalogue/make_export.py)
#      imported into a new store file (`status --catalog FILE --data F`): wall time and peak
#      resident memory (/usr/bin/time -v) against the file's size;
#   2. `status --data F` on that store against `status` without a store (hyperfine, side by
#      side);
#   3. `ui --data F` on that store: seconds until it listens, until /api/status answers, and
#      until searches answer (the index is built in the background meanwhile), and its peak
#      resident memory; three starts.
# With BENCH_BASELINE (another build's binary) each step is run with it too, beside this one.
#
#   bench/catalogue_scale.sh [PRODUCTS]     PRODUCTS (default 1000000)
#
# Environment: VANTORELL_BINARY, BENCH_BASELINE. The generated files live in a temporary folder
# removed at the end: nothing of them is committed.
set -euo pipefail

BENCH_DIR="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
REPO_ROOT="$(cd "$BENCH_DIR/.." && pwd)"
BINARY="${VANTORELL_BINARY:-$REPO_ROOT/build/src/main/vantorell-shopify}"
BASELINE="${BENCH_BASELINE:-}"
PRODUCTS="${1:-1000000}"

. "$REPO_ROOT/scripts/install_missing.sh"
install_missing hyperfine time curl python3 bc

work="$(mktemp -d)"
server=""
cleanup() {
  [[ -n "$server" ]] && kill "$server" 2>/dev/null && wait "$server" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

export NO_COLOR=1
csv="$work/export.csv"
python3 "$BENCH_DIR/catalogue/make_export.py" "$PRODUCTS" "$csv"
csv_bytes="$(stat -c %s "$csv")"
echo "export: $PRODUCTS products, $csv_bytes bytes"

# import BINARY STORE: "seconds peak_kb" of importing the export into a new store file.
measure_import() {
  local timing="$work/time.txt"
  /usr/bin/time -v "$1" status --catalog "$csv" --data "$2" >/dev/null 2>"$timing"
  local peak elapsed
  peak="$(sed -n 's/.*Maximum resident set size (kbytes): //p' "$timing")"
  elapsed="$(sed -n 's/.*Elapsed (wall clock) time (h:mm:ss or m:ss): //p' "$timing")"
  printf '%-9s import: %s wall, peak RSS %s MB = %.2f x the file\n' "$3" "$elapsed" \
    "$((peak / 1024))" "$(echo "$peak * 1024 / $csv_bytes" | bc -l)"
}

store="$work/store.db"
measure_import "$BINARY" "$store" "this"
if [[ -n "$BASELINE" ]]; then measure_import "$BASELINE" "$work/baseline.db" "baseline"; fi

hyperfine -N --warmup 5 --runs 30 "$BINARY status" "$BINARY status --data $store"
# The baseline may index the whole catalogue for a status: a few runs say enough.
if [[ -n "$BASELINE" ]]; then
  hyperfine -N --runs 3 "$BASELINE status" "$BASELINE status --data $work/baseline.db"
fi

# online BINARY STORE LABEL: one start of the dashboard on the store, timed from the launch.
online() {
  local out="$work/ui.out" start now port="" listening answering searching
  start="$(date +%s.%N)"
  "$1" ui --port 0 --data "$2" >"$out" 2>&1 &
  server=$!
  until [[ -n "$port" ]]; do
    port="$(sed -n 's/.*http:\/\/127\.0\.0\.1:\([0-9]*\).*/\1/p' "$out" | head -1)"
    sleep 0.01
  done
  listening="$(date +%s.%N)"
  until curl -sf "http://127.0.0.1:$port/api/status" >/dev/null; do sleep 0.01; done
  answering="$(date +%s.%N)"
  until curl -sf "http://127.0.0.1:$port/api/search?q=silk" >/dev/null; do sleep 0.05; done
  searching="$(date +%s.%N)"
  printf '%-9s ui: listening %.2f s, /api/status %.2f s, searches %.2f s, peak RSS %s MB\n' "$3" \
    "$(echo "$listening - $start" | bc)" "$(echo "$answering - $start" | bc)" \
    "$(echo "$searching - $start" | bc)" \
    "$(($(awk '/VmHWM/ {print $2}' "/proc/$server/status") / 1024))"
  kill "$server" && wait "$server" 2>/dev/null || true
  server=""
}
for round in 1 2 3; do
  online "$BINARY" "$store" "this"
  if [[ -n "$BASELINE" && $round == 1 ]]; then online "$BASELINE" "$work/baseline.db" "baseline"; fi
done
