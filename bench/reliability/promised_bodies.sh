#!/usr/bin/env bash
# 1,000 connections that each announce a 1 MiB body and send nothing more: the server must
# not set memory aside for what is only promised, and must keep answering.
#   PROMISED_CONNECTIONS (default 1000), PROMISED_RSS_LIMIT_MB (64), PROMISED_PORT (18414)
set -euo pipefail
CHECK_NAME=promised-bodies
. "$(dirname "$0")/common.sh"

port=${PROMISED_PORT:-18414}
count=${PROMISED_CONNECTIONS:-1000}
rss_limit=${PROMISED_RSS_LIMIT_MB:-64}
require_binary
# Room for every connection on both ends, so the connection limit is not what is measured.
ulimit -n 4096

start_dashboard "$port" 4096 "$RESULTS_DIR/promised_bodies.server.log"
log "$count connections announcing 1 MiB each on 127.0.0.1:$port"
out="$RESULTS_DIR/promised_bodies.txt"
status=0
timeout 60 node "$RELIABILITY_DIR/promised_bodies.mjs" "$port" "$SERVER_PID" "$count" "$rss_limit" >"$out" || status=$?
server_alive || fail "dashboard died"
r() { sed -n "s/^RESULT $1=//p" "$out"; }
cat <<SUMMARY
promised-bodies: $count connections each announcing 1 MiB, $(r connect_failures) failed to connect, $(r answered_early) answered before the body
  VmRSS $(r rss_before_mb) MB before, $(r rss_held_mb) MB while held, $(r rss_after_status_mb) MB after a status request (limit $rss_limit MB)
  /api/status while held: $(r status) in $(r status_ms) ms
SUMMARY
((status == 0)) || fail "see $out"
log "PASS"
