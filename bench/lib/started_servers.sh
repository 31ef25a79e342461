# Sourced by the benchmarks that start servers: every process they start is noted in
# STARTED_PIDS and stopped by its process id when the script ends, however it ends, and the
# run folder RUN_DIR is removed (kept with BENCH_KEEP=1). Needs RUN_DIR and log() set first.
STARTED_PIDS=()
stop_pid() {
  local pid=$1
  kill -0 "$pid" 2>/dev/null || return 0
  kill "$pid" 2>/dev/null || true
  for _ in $(seq 1 30); do kill -0 "$pid" 2>/dev/null || return 0; sleep 0.1; done
  kill -9 "$pid" 2>/dev/null || true
}
cleanup() {
  local pid children=()
  # nginx's workers are children of its master; note them before the master goes, so none
  # is left behind if the master has to be killed outright.
  for pid in "${STARTED_PIDS[@]}"; do
    mapfile -t -O "${#children[@]}" children < <(pgrep -P "$pid" 2>/dev/null || true)
  done
  for pid in "${STARTED_PIDS[@]}" "${children[@]}"; do stop_pid "$pid"; done
  for pid in "${STARTED_PIDS[@]}"; do wait "$pid" 2>/dev/null || true; done
  if [[ "${BENCH_KEEP:-0}" == 1 ]]; then log "run files kept in $RUN_DIR"; else rm -rf "$RUN_DIR"; fi
}
trap cleanup EXIT
trap 'exit 130' INT TERM
