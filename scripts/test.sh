#!/usr/bin/env bash
# Sets up, builds and runs every test: the GoogleTest suites (unit and black-box runs of the
# binary), the real-client tests (Chromium against the dashboard, the MCP SDK client against
# the MCP server), then the same suites under the sanitizers and every fuzz target for
# half a minute. VANTORELL_QUICK=1 stops after the real-client tests and the clock round (the
# time-dependent suites again under a moved wall clock).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh build

. scripts/install_missing.sh
install_node
install_missing chromium
# The sqlite3 shell holds a store file's lock in the front end's tests.
install_missing sqlite3
# libfaketime moves the wall clock for the clock round (and one sending test starts the
# program at a fixed instant with it).
install_missing faketime

ctest --test-dir build --output-on-failure --timeout 300 -j "$(nproc)"

(cd tests/node && npm ci --no-audit --no-fund --loglevel=error)
VANTORELL_BINARY="$PWD/build/src/main/vantorell-shopify" \
  node --test --test-concurrency=1 tests/node/

# The clock round: the GoogleTest suites and the browser tests that stamp, abandon, send or
# score by the time, again with only the wall clock moved: to 00:35 on 29 February in India
# (19:05 UTC the day before), just past midnight, where the quiet hours and the hour of day
# turn. A test that reads the clock instead of stating its times fails here, not on a
# merchant's machine at night.
clock_round=(env FAKETIME_DONT_FAKE_MONOTONIC=1 faketime '2028-02-28 19:05:00')
"${clock_round[@]}" ctest --test-dir build --output-on-failure --timeout 300 -j "$(nproc)"
"${clock_round[@]}" env VANTORELL_BINARY="$PWD/build/src/main/vantorell-shopify" \
  node --test --test-concurrency=1 tests/node/whatsapp_send.test.mjs \
  tests/node/whatsapp_timing.test.mjs tests/node/hud_risky_orders.test.mjs tests/node/store.test.mjs

[[ "${VANTORELL_QUICK:-}" == 1 ]] && exit 0
scripts/sanitize.sh address thread
scripts/fuzz.sh 30
