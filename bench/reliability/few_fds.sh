#!/usr/bin/env bash
# The dashboard under `ulimit -n 64` takes a burst of 500 concurrent connections. While
# accept fails for want of descriptors it must back off rather than spin a core, and once
# the burst is over it must serve ordinary requests again.
#   FDS_PORT (default 18413), FDS_CONCURRENCY (500), FDS_BURST_S (5), FDS_AFTER_S (5)
set -euo pipefail
CHECK_NAME=few-fds
. "$(dirname "$0")/common.sh"

port=${FDS_PORT:-18413}
concurrency=${FDS_CONCURRENCY:-500}
burst_s=${FDS_BURST_S:-5}
after_s=${FDS_AFTER_S:-5}
fd_limit=64
# CPU seconds the idle server may use in the window after the burst: a spinning accept
# loop would use about one per second.
after_cpu_limit=0.5
require_binary
ulimit -n 8192   # for the client tool; the server gets its own limit below

# Descriptors the server has open. Only numbers under the limit count: descriptors inherited
# from the caller may sit above it, outside what the limit governs.
open_fds() { ls "/proc/$SERVER_PID/fd" 2>/dev/null | awk -v l="$fd_limit" '$1 < l' | wc -l; }

start_dashboard "$port" "$fd_limit" "$RESULTS_DIR/few_fds.server.log"
[[ "$(awk '/^Max open files/ {print $4}' "/proc/$SERVER_PID/limits")" == "$fd_limit" ]] ||
  fail "server is not running under a $fd_limit descriptor limit"
fds_at_start=$(open_fds)

out="$RESULTS_DIR/few_fds.txt"
cpu_before=$(cpu_seconds "$SERVER_PID")
node "$RELIABILITY_DIR/fd_burst.mjs" "$port" "$concurrency" "$burst_s" >"$out" &
tool_pid=$!
STARTED_PIDS+=("$tool_pid")
peak_fds=0
while kill -0 "$tool_pid" 2>/dev/null; do
  n=$(open_fds)
  ((n > peak_fds)) && peak_fds=$n
  sleep 0.2
done
wait "$tool_pid" || fail "burst tool failed"
server_alive || fail "dashboard died during the burst"
burst_end_ms=$(date +%s%3N)
cpu_burst_end=$(cpu_seconds "$SERVER_PID")
since_burst_ms() { echo $(( $(date +%s%3N) - burst_end_ms )); }

# Descriptors are back when the server holds at most two more than at the start. A connection
# whose client is gone by the time the server takes it off a full accept queue may never
# show the server an end of stream; it looks idle and is closed when its 10 s allowance runs
# out. So they must be back within that allowance plus a margin.
fds_settled_limit_s=14
fds_settled_s=""
note_fds_settled() {
  [[ -z "$fds_settled_s" ]] && (( $(open_fds) <= fds_at_start + 2 )) &&
    fds_settled_s=$(awk -v m="$(since_burst_ms)" 'BEGIN { printf "%.1f", m / 1000 }')
  return 0
}

# The quiet window: nothing is sent, so the server should use next to no CPU.
while (( $(since_burst_ms) < after_s * 1000 )); do
  note_fds_settled
  sleep 0.25
done
server_alive || fail "dashboard died after the burst"
cpu_after=$(cpu_seconds "$SERVER_PID")
fds_after=$(open_fds)
while [[ -z "$fds_settled_s" ]] && (( $(since_burst_ms) < fds_settled_limit_s * 1000 )); do
  sleep 0.25
  note_fds_settled
done

# Service is back: ordinary requests, one after another.
recovered=$(http_get "$port" /api/status 20 2>/dev/null || true)
recovered=${recovered:-0}

during=$(awk -v a="$cpu_before" -v b="$cpu_burst_end" 'BEGIN { printf "%.2f", b - a }')
after=$(awk -v a="$cpu_burst_end" -v b="$cpu_after" 'BEGIN { printf "%.2f", b - a }')
r() { sed -n "s/^RESULT $1=//p" "$out"; }
cat <<SUMMARY
few-fds: server under ulimit -n $fd_limit, $concurrency concurrent connections for $burst_s s
  server descriptors: $fds_at_start at start, peak $peak_fds during the burst, $fds_after ${after_s} s after, back to at most $((fds_at_start + 2)) after ${fds_settled_s:-more than $fds_settled_limit_s} s
  clients: $(r connects) connects, $(r connect_errors) connect errors, $(r requests_sent) requests sent, $(r answered_200) answered 200, $(r answered_other) other answers, $(r closed_unanswered) closed unanswered, $(r request_timeouts) timed out (3 s)
  server CPU: ${during} s during the burst, ${after} s in the ${after_s} s after it (limit $after_cpu_limit s)
  after the burst: $recovered/20 status requests answered 200
SUMMARY

problems=()
# Without running out of descriptors the check would not test the back-off at all.
((peak_fds >= fd_limit - 4)) || problems+=("the burst never used up the server's descriptors (peak $peak_fds)")
awk -v x="$after" -v lim="$after_cpu_limit" 'BEGIN { exit !(x < lim) }' ||
  problems+=("server used $after s of CPU after the burst: a core is spinning")
((recovered == 20)) || problems+=("only $recovered/20 requests answered after the burst")
[[ -n "$fds_settled_s" ]] ||
  problems+=("$(open_fds) descriptors still open $fds_settled_limit_s s after the burst (was $fds_at_start)")
if ((${#problems[@]})); then
  for p in "${problems[@]}"; do log "problem: $p"; done
  fail "see $out"
fi
log "PASS"
