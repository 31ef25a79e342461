#!/usr/bin/env bash
# Our /mcp endpoint (`vantorell-shopify ui`) against the MCP TypeScript SDK's Streamable HTTP
# server (sdk_http_server.mjs: StreamableHTTPServerTransport with JSON answers): the same
# tools/call requests (search and status alternating) from 16 concurrent keep-alive
# connections on one session each, `wrk` rounds interleaved so that other load on the
# machine falls on both. Every answer is checked (200, a result, not a tool error). CPU is
# the server's user + system time across the round, from /proc. Figures go to
# docs/PERFORMANCE.md by hand.
#
#   bench/mcp/run_http.sh [rounds (3)] [seconds a round (10)] [connections (16)]
#
# Needs a built binary (build/src/main/vantorell-shopify, or VANTORELL_BIN); installs wrk, curl
# and Node when they are missing.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$here/../.." && pwd)"
bin="${VANTORELL_BIN:-$root/build/src/main/vantorell-shopify}"
rounds="${1:-3}"
seconds="${2:-10}"
connections="${3:-16}"
revision=2025-11-25

[[ -x "$bin" ]] || { echo "no server binary at $bin: build the project first" >&2; exit 1; }
. "$root/scripts/install_missing.sh"
command -v wrk >/dev/null || install_missing wrk
command -v curl >/dev/null || install_missing curl
install_node
cd "$here"
npm ls --depth=0 >/dev/null 2>&1 || npm ci --no-audit --no-fund --loglevel=error

work="$(mktemp -d)"
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

# Starts a server whose first output line names its port; sets $started_pid and $started_port.
start() {
  local log="$1"
  shift
  "$@" >"$log" 2>&1 &
  started_pid=$!
  pids+=("$started_pid")
  for _ in $(seq 100); do
    started_port="$(grep -aoE '(127\.0\.0\.1:|listening )[0-9]+' "$log" | head -1 | grep -oE '[0-9]+$' || true)"
    [[ -n "$started_port" ]] && return 0
    sleep 0.1
  done
  echo "no port from: $*" >&2
  cat "$log" >&2
  exit 1
}

# initialize then notifications/initialized; prints the session id.
open_session() {
  local url="$1" headers="$work/headers"
  curl -s -D "$headers" -o /dev/null -H 'Content-Type: application/json' \
    -H 'Accept: application/json, text/event-stream' \
    -d '{"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"'$revision'","capabilities":{},"clientInfo":{"name":"bench","version":"1"}}}' \
    "$url"
  local id
  id="$(grep -i '^mcp-session-id:' "$headers" | tr -d '\r' | awk '{print $2}')"
  [[ -n "$id" ]] || { echo "no session from $url" >&2; exit 1; }
  curl -s -o /dev/null -H 'Content-Type: application/json' \
    -H 'Accept: application/json, text/event-stream' -H "Mcp-Session-Id: $id" \
    -H "MCP-Protocol-Version: $revision" \
    -d '{"jsonrpc":"2.0","method":"notifications/initialized"}' "$url"
  echo "$id"
}

cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }

start "$work/ours.log" "$bin" ui --port 0
ours_pid=$started_pid ours_url="http://127.0.0.1:$started_port/mcp"
start "$work/sdk.log" node "$here/sdk_http_server.mjs" 0
sdk_pid=$started_pid sdk_url="http://127.0.0.1:$started_port/mcp"
ours_session="$(open_session "$ours_url")"
sdk_session="$(open_session "$sdk_url")"
ticks_per_second="$(getconf CLK_TCK)"

echo "MCP over Streamable HTTP, $(date -u +%Y-%m-%dT%H:%M:%SZ), nproc $(nproc), node $(node --version)," \
  "$connections connections, ${seconds}s rounds, revision $revision"
echo "load average (1 min) at the start: $(cut -d' ' -f1 /proc/loadavg)"
declare -A rates
for round in $(seq "$rounds"); do
  order=(ours sdk)
  (( round % 2 == 0 )) && order=(sdk ours)
  for name in "${order[@]}"; do
    if [[ $name == ours ]]; then pid=$ours_pid url=$ours_url session=$ours_session
    else pid=$sdk_pid url=$sdk_url session=$sdk_session; fi
    before="$(cpu_ticks "$pid")"
    out="$(wrk -t2 -c"$connections" -d"${seconds}s" -s "$here/http_calls.lua" \
      -H 'Content-Type: application/json' -H 'Accept: application/json, text/event-stream' \
      -H "Mcp-Session-Id: $session" -H "MCP-Protocol-Version: $revision" "$url")"
    after="$(cpu_ticks "$pid")"
    rate="$(awk '/^Requests\/sec/ {print $2}' <<<"$out")"
    checks="$(grep '^answered' <<<"$out")"
    answered="$(awk '{print $2}' <<<"$checks")"
    bad="$(awk '{print $4}' <<<"$checks")"
    cpu_us="$(awk -v t=$((after - before)) -v hz="$ticks_per_second" -v n="$answered" \
      'BEGIN {printf "%.1f", n ? t / hz * 1e6 / n : 0}')"
    echo "round $round $name: $rate requests/s, $checks, CPU $cpu_us us a call"
    [[ "$bad" == 0 ]] || { echo "$name gave bad answers" >&2; echo "$out" >&2; exit 1; }
    rates[$name]+="$rate "
  done
done
median() { tr ' ' '\n' | grep -v '^$' | sort -g | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }
ours_median="$(median <<<"${rates[ours]}")"
sdk_median="$(median <<<"${rates[sdk]}")"
echo "median: ours $ours_median requests/s, sdk $sdk_median requests/s," \
  "ours / sdk $(awk -v a="$ours_median" -v b="$sdk_median" 'BEGIN {printf "%.1fx", a / b}') (target: at least 5x)"
echo "load average (1 min) at the end: $(cut -d' ' -f1 /proc/loadavg)"
