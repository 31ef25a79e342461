#!/usr/bin/env bash
# Reproduces the "Search at catalogue scale" and "Search of a merchant's catalogue" figures in
# docs/PERFORMANCE.md: query latency
# (median and 99th percentile) at 1,000, 10,000 and 100,000 synthetic products, the former
# full walk over the postings as the baseline, index build time and memory per product, and
# the same searches on a generated Shopify CSV export of the merchant catalogue.
# Run on an otherwise idle machine; extra arguments go to the benchmark binary.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh build >/dev/null
echo "cpu: $(nproc) x $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2- | sed 's/^ *//')"
build/bench/search_scale_bench --benchmark_counters_tabular=true "$@"
