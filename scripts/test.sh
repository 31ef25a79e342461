#!/usr/bin/env bash
# Sets up, builds and runs every test: the GoogleTest suites (unit and black-box runs of the
# binary), then the real-client tests (Chromium against the dashboard, the MCP SDK client
# against the MCP server).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh build

missing=()
command -v chromium >/dev/null || missing+=(chromium)
command -v node >/dev/null || missing+=(nodejs)
command -v npm >/dev/null || missing+=(npm)
if ((${#missing[@]})); then
  echo "test: installing ${missing[*]}" >&2
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

ctest --test-dir build --output-on-failure --timeout 300 -j "$(nproc)"

(cd tests/node && npm ci --no-audit --no-fund --loglevel=error)
VANTORELL_BINARY="$PWD/build/src/main/vantorell-shopify" \
  node --test --test-concurrency=1 tests/node/
