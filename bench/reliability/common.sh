# Sourced by the check scripts: paths, server start/stop by pid, small helpers.
# Every server started here binds 127.0.0.1 only (the program never binds anything else).

RELIABILITY_DIR="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
REPO_ROOT="$(cd "$RELIABILITY_DIR/../.." && pwd)"
VANTORELL_BINARY="${VANTORELL_BINARY:-$REPO_ROOT/build/src/main/vantorell-shopify}"
# Logs and per-run files; kept after the run for a look at what happened.
RESULTS_DIR="${RELIABILITY_RESULTS:-${TMPDIR:-/tmp}/vantorell-reliability}"
mkdir -p "$RESULTS_DIR"

# Pids this shell started; the EXIT trap stops whichever are still alive.
STARTED_PIDS=()

log() { printf '[%s] %s\n' "$CHECK_NAME" "$*" >&2; }
fail() { log "FAIL: $*"; exit 1; }

stop_started() {
  local pid
  for pid in "${STARTED_PIDS[@]}"; do
    if kill -0 "$pid" 2>/dev/null; then
      kill "$pid" 2>/dev/null || true
      # Give it a moment to go, then insist.
      for _ in 1 2 3 4 5 6 7 8 9 10; do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
      kill -9 "$pid" 2>/dev/null || true
    fi
    wait "$pid" 2>/dev/null || true
  done
  STARTED_PIDS=()
}
trap stop_started EXIT

require_binary() {
  [[ -x "$VANTORELL_BINARY" ]] || fail "no program at $VANTORELL_BINARY (build it or set VANTORELL_BINARY)"
  command -v node >/dev/null || fail "node is needed for the helper tools"
}

# start_dashboard PORT FD_LIMIT LOGFILE: runs `ui --port PORT` under `ulimit -n FD_LIMIT`
# and waits for its online line. Sets SERVER_PID (the program itself: the subshell execs).
start_dashboard() {
  local port=$1 fd_limit=$2 logfile=$3
  ( ulimit -n "$fd_limit" && exec "$VANTORELL_BINARY" ui --port "$port" ) >"$logfile" 2>&1 </dev/null &
  SERVER_PID=$!
  STARTED_PIDS+=("$SERVER_PID")
  local i
  for i in $(seq 1 100); do
    if grep -q "online at" "$logfile" 2>/dev/null; then return 0; fi
    kill -0 "$SERVER_PID" 2>/dev/null || { cat "$logfile" >&2; fail "dashboard exited at start"; }
    sleep 0.1
  done
  fail "dashboard on port $port did not come online within 10 s"
}

server_alive() { kill -0 "$SERVER_PID" 2>/dev/null; }

# CPU time (user + system) of a process in seconds, from /proc/<pid>/stat.
cpu_seconds() {
  local pid=$1 stat rest ticks
  stat=$(cat "/proc/$pid/stat")
  rest=${stat##*) }            # fields after the command name, which may contain spaces
  # shellcheck disable=SC2086
  set -- $rest
  ticks=$(( ${12} + ${13} ))   # utime, stime: fields 14 and 15 of the whole line
  awk -v t="$ticks" -v hz="$(getconf CLK_TCK)" 'BEGIN { printf "%.2f", t / hz }'
}

# GET a path on the dashboard: prints the body, fails unless the answer is 200.
http_get() { node "$RELIABILITY_DIR/http_get.mjs" "$@"; }

# json_field JSON NAME: a top-level member of a JSON object.
json_field() { node -e 'const o = JSON.parse(process.argv[1]); process.stdout.write(String(o[process.argv[2]]))' "$1" "$2"; }
