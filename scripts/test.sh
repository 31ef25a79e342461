#!/usr/bin/env bash
# Sets up, builds and runs every test: the GoogleTest suites (unit and black-box runs of the
# binary), the real-client tests (Chromium against the dashboard, the MCP SDK client against
# the MCP server), then the same suites under the sanitizers and every fuzz target for
# half a minute. VANTORELL_QUICK=1 stops after the real-client tests.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh build

. scripts/install_missing.sh
install_node
install_missing chromium
# The sqlite3 shell holds a store file's lock in the front end's tests.
install_missing sqlite3

ctest --test-dir build --output-on-failure --timeout 300 -j "$(nproc)"

(cd tests/node && npm ci --no-audit --no-fund --loglevel=error)
VANTORELL_BINARY="$PWD/build/src/main/vantorell-shopify" \
  node --test --test-concurrency=1 tests/node/

[[ "${VANTORELL_QUICK:-}" == 1 ]] && exit 0
scripts/sanitize.sh address thread
scripts/fuzz.sh 30
