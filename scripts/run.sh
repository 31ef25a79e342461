#!/usr/bin/env bash
# Sets up, builds and starts the suite: the status report, then the web dashboard on
# 127.0.0.1 (default port 8181). Extra arguments go to `vantorell-shopify run`.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh build >&2
exec build/src/main/vantorell-shopify run "$@"
