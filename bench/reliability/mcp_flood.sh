#!/usr/bin/env bash
# About 100 MB of mixed good and bad lines into the MCP server over stdin: one answer per
# non-blank line, in order, and memory that stays flat while the input goes on. Then the long
# lines: one just under the line limit, one of 50 MB, one that goes on without a line feed.
#   MCP_FLOOD_MB (default 100), MCP_RSS_LIMIT_MB (default 64), MCP_FLOOD_SEED,
#   MCP_LINE_LIMIT (the server's, in bytes), MCP_ENDLESS_MB (default 200)
set -euo pipefail
CHECK_NAME=mcp-flood
. "$(dirname "$0")/common.sh"

megabytes=${MCP_FLOOD_MB:-100}
rss_limit=${MCP_RSS_LIMIT_MB:-64}
require_binary

out="$RESULTS_DIR/mcp_flood.txt"
log "streaming ${megabytes} MB into '$VANTORELL_BINARY mcp'"
status=0
# The tool starts the server itself (it needs its pid for the RSS samples) and kills it on
# its own time limit; the outer timeout is a last resort for the tool.
node "$RELIABILITY_DIR/mcp_flood.mjs" "$VANTORELL_BINARY" "$megabytes" "$rss_limit" 600 >"$out" &
tool_pid=$!
STARTED_PIDS+=("$tool_pid")
wait "$tool_pid" || status=$?
r() { sed -n "s/^RESULT $1=//p" "$out"; }
cat <<SUMMARY
mcp-flood: $(r sent_mb) MB in $(r seconds) s ($(r mb_per_s) MB/s, $(r lines_per_s) lines/s)
  lines: $(r lines) ($(r non_blank_lines) non-blank, $(r blank_lines) blank, $(r long_lines) of 1 MB, $(r crlf_lines) with CR LF); requests with an id: $(r requests_with_id)
  answers: $(r answers), wrong or out of order: $(r mismatches); server exit: $(r exit)
  server RSS: start $(r rss_start_mb) MB, peak $(r rss_peak_mb) MB, end $(r rss_end_mb) MB ($(r rss_samples) samples; limit start + $rss_limit MB)
  long lines, peak RSS (VmHWM) of each: tools/call just under the $(r line_limit)-byte limit $(r under_limit_hwm_mb) MB, 50 MB tools/call $(r fifty_mb_hwm_mb) MB, $(r endless_mb) MB without a line feed $(r endless_hwm_mb) MB (after the flood: $(r flood_hwm_mb) MB; peak reset: $(r peak_resets))
SUMMARY
((status == 0)) || fail "see the problems above"
log "PASS"
