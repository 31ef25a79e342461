#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (AddressSanitizer and UndefinedBehaviorSanitizer on
# every library they link, in the build sanitize.sh runs the suite in) and runs each for the
# given number of seconds with its seed corpus and dictionary. Fails when any target crashes, leaks or trips a sanitizer.
# Usage: scripts/fuzz.sh [seconds-per-target]    (default: 60; Debian 12, as root)
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="${1:-60}"
. scripts/install_missing.sh
. scripts/clang_asan.sh
build_clang_asan
build_dir="$clang_asan_dir"

# target:dictionary
targets=(json_reader:json hud_request:http hud_routes:http mcp_line:json search:json
         html_text:html whatsapp_webhook:json)
work="$build_dir/fuzz-run"
mkdir -p "$work"
failed=()
for entry in "${targets[@]}"; do
  name="${entry%%:*}"
  dict="fuzz/${entry##*:}.dict"
  # New inputs go to a scratch corpus; the checked-in seeds are only read.
  corpus="$work/corpus-$name"
  mkdir -p "$corpus"
  log="$work/$name.log"
  echo "fuzz: $name for ${seconds}s" >&2
  if "$build_dir/fuzz/fuzz_$name" "$corpus" "fuzz/corpus/$name" -dict="$dict" \
      -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
      -artifact_prefix="$work/$name-" -print_final_stats=1 >"$log" 2>&1; then
    runs=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$log" | grep -o '[0-9]*$' || true)
    echo "fuzz: $name ok, ${runs:-?} executions in ${seconds}s" >&2
  else
    echo "fuzz: $name FAILED; log $log, input(s) $work/$name-*" >&2
    tail -n 60 "$log" >&2
    failed+=("$name")
  fi
done

if ((${#failed[@]})); then
  echo "fuzz: failed: ${failed[*]}" >&2
  exit 1
fi
echo "fuzz: all targets ran ${seconds}s without a crash" >&2
