#!/usr/bin/env bash
# Load and fault checks for the dashboard and the MCP server, all on loopback.
#   bench/reliability/run.sh                 # every check
#   bench/reliability/run.sh mixed-load mcp-flood
# Checks: mixed-load, idle-connections, few-fds, promised-bodies, mcp-flood. The program is
# $VANTORELL_BINARY (default build/src/main/vantorell-shopify). Exits non-zero when a check
# fails; the figures of every check are printed at the end.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
all=(mixed-load idle-connections few-fds promised-bodies mcp-flood webhook-flood)
checks=("$@")
((${#checks[@]})) || checks=("${all[@]}")

script_of() {
  case $1 in
    mixed-load) echo "$here/mixed_load.sh" ;;
    idle-connections) echo "$here/idle_connections.sh" ;;
    few-fds) echo "$here/few_fds.sh" ;;
    promised-bodies) echo "$here/promised_bodies.sh" ;;
    mcp-flood) echo "$here/mcp_flood.sh" ;;
    *) return 1 ;;
  esac
}
for check in "${checks[@]}"; do
  script_of "$check" >/dev/null || { echo "unknown check '$check' (known: ${all[*]})" >&2; exit 2; }
done

summary=$(mktemp)
trap 'rm -f "$summary"' EXIT
failed=()
for check in "${checks[@]}"; do
  echo "== $check" >&2
  started=$SECONDS
  # Each script stops what it started on its own exit; its figures go to the summary.
  if "$(script_of "$check")" >>"$summary"; then result=PASS; else result=FAIL; failed+=("$check"); fi
  echo "   $check: $result ($((SECONDS - started)) s)" >>"$summary"
done

echo
echo "== Figures ($(date -u +%Y-%m-%d), $(nproc) cores)"
cat "$summary"
if ((${#failed[@]})); then
  echo "FAILED: ${failed[*]}"
  exit 1
fi
echo "all ${#checks[@]} checks passed"
