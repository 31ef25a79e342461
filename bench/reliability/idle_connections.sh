#!/usr/bin/env bash
# 2,000 connections that send nothing, held while ordinary requests are timed; the server
# must keep answering and must close every idle one after its 10 s allowance.
#   IDLE_CONNECTIONS (default 2000), IDLE_PROBES (default 200), IDLE_PORT (default 18412)
set -euo pipefail
CHECK_NAME=idle-connections
. "$(dirname "$0")/common.sh"

port=${IDLE_PORT:-18412}
count=${IDLE_CONNECTIONS:-2000}
probes=${IDLE_PROBES:-200}
require_binary
# Room for every idle socket on both ends (each side of a loopback connection is one fd).
ulimit -n 8192

start_dashboard "$port" 8192 "$RESULTS_DIR/idle_connections.server.log"
log "$count idle connections, $probes timed requests on 127.0.0.1:$port"
out="$RESULTS_DIR/idle_connections.txt"
status=0
timeout 120 node "$RELIABILITY_DIR/idle_connections.mjs" "$port" "$count" "$probes" 13 >"$out" || status=$?
server_alive || fail "dashboard died"
r() { sed -n "s/^RESULT $1=//p" "$out"; }
cat <<SUMMARY
idle-connections: $(r idle_open)/$count idle connections opened in $(r open_time_s) s
  $(r probes_ok)/$probes status requests answered 200 while held: p50 $(r probe_p50_ms) ms, p99 $(r probe_p99_ms) ms, max $(r probe_max_ms) ms
  idle connections closed by the server $(r idle_lifetime_min_s)-$(r idle_lifetime_max_s) s after connecting (at least $(r idle_since_attempt_min_s) s after the connect call); last one $(r last_close_after_last_open_s) s after the last was opened, $(r last_close_after_first_open_s) s after the first
  unclosed at 13 s: $(r idle_unclosed_at_limit), sent bytes: $(r idle_sockets_sent_bytes), reset: $(r idle_sockets_reset)
SUMMARY
((status == 0)) || fail "see $out"
# After the idle ones are gone the dashboard is still serving.
http_get "$port" /api/status >/dev/null || fail "no answer after the idle connections closed"
log "PASS"
