#!/usr/bin/env bash
# 4,200 idle connections on the webhook port (half a head each, then nothing) while the
# dashboard's status and /mcp are timed: each listener has its own connection budget, so
# the dashboard keeps answering, and the webhook port drops idle heads under pressure.
#   FLOOD_CONNECTIONS (default 4200), FLOOD_PROBES (default 200), FLOOD_PORT (default 18420)
set -euo pipefail
CHECK_NAME=webhook-flood
. "$(dirname "$0")/common.sh"

port=${FLOOD_PORT:-18420}
hooks=$((port + 1))
count=${FLOOD_CONNECTIONS:-4200}
probes=${FLOOD_PROBES:-200}
require_binary
ulimit -n 16384

logfile="$RESULTS_DIR/webhook_flood.server.log"
( ulimit -n 8192 && SHOPIFY_WEBHOOK_SECRET=flood-secret exec "$VANTORELL_BINARY" ui \
    --port "$port" --webhook-port "$hooks" ) >"$logfile" 2>&1 </dev/null &
SERVER_PID=$!
STARTED_PIDS+=("$SERVER_PID")
for _ in $(seq 1 100); do
  grep -q "online at" "$logfile" 2>/dev/null && break
  kill -0 "$SERVER_PID" 2>/dev/null || { cat "$logfile" >&2; fail "server exited at start"; }
  sleep 0.1
done
log "$count idle connections on the webhook port $hooks, $probes probes on $port"
out="$RESULTS_DIR/webhook_flood.txt"
status=0
timeout 120 node "$RELIABILITY_DIR/webhook_flood.mjs" "$port" "$hooks" "$count" "$probes" >"$out" || status=$?
server_alive || fail "server died"
r() { sed -n "s/^RESULT $1=//p" "$out"; }
cat <<SUMMARY
webhook-flood: $(r idle_connected)/$count idle connections made to the webhook port in $(r open_time_s) s; $(r idle_closed_by_server) closed by the server, $(r idle_open_at_probe_end) still open after the probes
  dashboard status: $(r status_ok)/$probes answered 200, p50 $(r status_p50_ms) ms, p99 $(r status_p99_ms) ms; /mcp initialize: $(r mcp_ok) answered 200, p50 $(r mcp_p50_ms) ms; failures $(r failures)
SUMMARY
((status == 0)) || fail "see $out"
kill -TERM "$SERVER_PID"
wait "$SERVER_PID" || fail "exit status $? after SIGTERM"
log "PASS"
