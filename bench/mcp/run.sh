#!/usr/bin/env bash
# Our MCP server against a minimal server written with the official MCP TypeScript SDK
# (sdk_server.mjs): start-up to the initialize answer, and piped throughput of tools/call
# requests. Both servers run in the same invocation, interleaved, so load from anything
# else on the machine falls on both. Figures go to docs/PERFORMANCE.md by hand.
#
#   bench/mcp/run.sh [--startup-runs N] [--requests N] [--throughput-runs N] [--json FILE]
#
# Needs a built binary (build/src/main/vantorell-shopify, or VANTORELL_BIN), Node 20 and npm.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$here/../.." && pwd)"
bin="${VANTORELL_BIN:-$root/build/src/main/vantorell-shopify}"

if [[ ! -x "$bin" ]]; then
  echo "no server binary at $bin: build the project first" >&2
  exit 1
fi

. "$root/scripts/install_missing.sh"
install_node

# The exact SDK and zod versions of package-lock.json; reinstalled only when they differ.
cd "$here"
npm ls --depth=0 >/dev/null 2>&1 || npm ci --no-audit --no-fund --loglevel=error

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

# The driver stops its servers by pid when a run overruns; `timeout` bounds the whole run
# and its TERM makes the driver stop whatever server is still running.
timeout --signal=TERM 1800 node "$here/bench.mjs" --ours "$bin" --work "$work" "$@"
