#!/usr/bin/env bash
# Reproduces the figures in docs/PERFORMANCE.md: the search micro-benchmarks and the
# start-to-exit time of console commands. Run on an otherwise idle machine.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh build >/dev/null
command -v hyperfine >/dev/null || { apt-get update -qq && apt-get install -y -qq hyperfine >/dev/null; }

build/bench/search_bench --benchmark_repetitions=5 --benchmark_report_aggregates_only=true

bin=build/src/main/vantorell-shopify
NO_COLOR=1 hyperfine -N --warmup 50 --runs 500 \
  "$bin status" "$bin search -q headphon" "$bin --version"
