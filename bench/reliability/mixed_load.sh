#!/usr/bin/env bash
# Mixed wrk load on the dashboard (status, search, webhook), then checks that the server's
# counters agree with what was answered: nothing lost, nothing counted twice.
#   LOAD_DURATION (s, default 30), LOAD_CONNECTIONS (default 64), LOAD_PORT (default 18411)
set -euo pipefail
CHECK_NAME=mixed-load
. "$(dirname "$0")/common.sh"
. "$REPO_ROOT/scripts/install_missing.sh"

duration=${LOAD_DURATION:-30}
connections=${LOAD_CONNECTIONS:-64}
port=${LOAD_PORT:-18411}
require_binary
command -v wrk >/dev/null || install_missing wrk

start_dashboard "$port" 8192 "$RESULTS_DIR/mixed_load.server.log"
log "wrk: $connections connections, 2 threads, ${duration} s on 127.0.0.1:$port"
out="$RESULTS_DIR/mixed_load.wrk.txt"
# The timeout is generous for a shared 2-core machine; any timeout still fails the check.
timeout $((duration + 60)) wrk -t2 -c"$connections" -d"${duration}s" --timeout 5s --latency \
  -s "$RELIABILITY_DIR/mixed_load.lua" "http://127.0.0.1:$port/" >"$out"
server_alive || fail "dashboard died under load"

r() { sed -n "s/^RESULT $1=//p" "$out" | head -n1; }
num() { local v; v=$(r "$1"); echo "${v:-0}"; }

# Requests still in flight when wrk stopped may be served after it closed them: let them
# finish, then read the counters twice to see that they have settled.
sleep 1
status1=$(http_get "$port" /api/status)
sleep 1
status2=$(http_get "$port" /api/status)
carts=$(json_field "$status2" total_abandoned_carts_intercepted)
searches=$(json_field "$status2" total_searches_executed)
[[ "$(json_field "$status1" total_abandoned_carts_intercepted)" == "$carts" &&
   "$(json_field "$status1" total_searches_executed)" == "$searches" ]] ||
  fail "counters still moving after the load stopped"

webhook_ok=$(num answered_webhook_200); search_ok=$(num answered_search_200); status_ok=$(num answered_status_200)
webhook_sent=$(num sent_webhook); search_sent=$(num sent_search)
answered_total=$((webhook_ok + search_ok + status_ok))
responses=$(num responses)
others=$(grep '^RESULT answered_' "$out" | grep -v '_200=' | sed 's/^RESULT answered_//' | tr '\n' ' ' || true)

cat <<SUMMARY
mixed-load: ${duration} s, $connections connections: $(r requests_per_s) req/s, $responses responses
  latency ms: p50 $(r latency_p50_ms)  p90 $(r latency_p90_ms)  p99 $(r latency_p99_ms)  p99.9 $(r latency_p99_9_ms)  max $(r latency_max_ms)
  answered 200: status $status_ok, search $search_ok, webhook $webhook_ok (sent: status $(num sent_status), search $search_sent, webhook $webhook_sent)
  other answers: ${others:-none}
  errors: connect $(r errors_connect) read $(r errors_read) write $(r errors_write) timeout $(r errors_timeout) non-2xx $(r errors_status)
  server counters: carts $carts (answered $webhook_ok, sent <= $webhook_sent), searches $searches (answered $search_ok, sent <= $search_sent)
  in flight at stop, served but unanswered: carts $((carts - webhook_ok)), searches $((searches - search_ok))
SUMMARY

problems=()
for e in connect read write timeout status; do
  [[ "$(num errors_$e)" == 0 ]] || problems+=("$(num errors_$e) $e errors")
done
[[ -z "$others" ]] || problems+=("answers other than 200, or unrecognised bodies: $others")
[[ "$answered_total" == "$responses" ]] || problems+=("classified answers $answered_total != wrk responses $responses")
((webhook_ok > 0 && search_ok > 0 && status_ok > 0)) || problems+=("a request kind got no answers")
# Every answered request was counted, and nothing was counted that was not sent. Only the
# requests in flight when wrk stopped (at most one per connection) may be counted unanswered.
for pair in "carts $carts $webhook_ok $webhook_sent" "searches $searches $search_ok $search_sent"; do
  read -r name counter ok sent <<<"$pair"
  ((counter >= ok)) || problems+=("$name: counter $counter < answered $ok (lost counts)")
  ((counter <= sent)) || problems+=("$name: counter $counter > sent $sent (counted twice)")
  ((counter - ok <= connections)) || problems+=("$name: $((counter - ok)) unanswered counts, more than one per connection")
done
if ((${#problems[@]})); then
  for p in "${problems[@]}"; do log "problem: $p"; done
  fail "see $out"
fi
log "PASS"
