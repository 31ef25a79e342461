#!/usr/bin/env bash
# import-orders of a generated Shopify orders export (bench/orders/export.mjs), timed whole
# with hyperfine into a new store file each run, then its peak memory with /usr/bin/time:
#
#   bench/orders_import.sh [ORDERS] [RUNS]      (default 100000 orders, 3 runs)
#
# Environment: VANTORELL_BINARY (the build to time), BEFORE_BINARY (an older build timed side
# by side with it in the same hyperfine run, when given).
set -euo pipefail

BENCH_DIR="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
REPO_ROOT="$(cd "$BENCH_DIR/.." && pwd)"
BINARY="${VANTORELL_BINARY:-$REPO_ROOT/build/src/main/vantorell-shopify}"
ORDERS="${1:-100000}"
RUNS="${2:-3}"

. "$REPO_ROOT/scripts/install_missing.sh"
install_missing hyperfine time

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
export_csv="$work/orders_export.csv"
node "$BENCH_DIR/orders/export.mjs" "$ORDERS" >"$export_csv"
echo "export: $ORDERS orders, $(wc -l <"$export_csv") lines, $(du -m "$export_csv" | cut -f1) MB"

args=()
if [[ -n "${BEFORE_BINARY:-}" ]]; then
  args+=(-n before "$BEFORE_BINARY import-orders $export_csv --data $work/store.db")
fi
args+=(-n after "$BINARY import-orders $export_csv --data $work/store.db")
hyperfine --runs "$RUNS" --prepare "rm -f $work/store.db*" "${args[@]}"

for binary in ${BEFORE_BINARY:+"$BEFORE_BINARY"} "$BINARY"; do
  rm -f "$work"/store.db*
  /usr/bin/time -v "$binary" import-orders "$export_csv" --data "$work/store.db" 2>"$work/time" \
    >/dev/null
  echo "$binary: peak $(sed -n 's/.*Maximum resident set size (kbytes): //p' "$work/time") kB," \
    "store $(du -m "$work/store.db" | cut -f1) MB"
  # The same file again changes nothing.
  /usr/bin/time -v "$binary" import-orders "$export_csv" --data "$work/store.db" 2>"$work/time" |
    sed -n 1p
  echo "  again: $(sed -n 's/.*Elapsed (wall clock) time (h:mm:ss or m:ss): //p' "$work/time") wall"
done
