#!/usr/bin/env bash
# Builds the program and its tests with the sanitizers and runs them:
#   address  AddressSanitizer, UndefinedBehaviorSanitizer and LeakSanitizer on the whole
#            suite: every GoogleTest binary and the real-client tests (build-asan, clang's,
#            which also holds the fuzz targets: scripts/clang_asan.sh)
#   thread   g++'s ThreadSanitizer on the tests that run work on many threads at once: the
#            engine, the ledgers (the store's writer thread and its group commits, the
#            delivery log) and the dashboard under parallel requests (build-tsan)
# Every sanitizer report, from a test or from a program a test started, lands in
# <build-dir>/sanitizer-reports/; any report fails the run.
# Usage: scripts/sanitize.sh [address] [thread]    (default: both; Debian 12, as root)
set -euo pipefail
cd "$(dirname "$0")/.."
kinds=("$@")
((${#kinds[@]})) || kinds=(address thread)

. scripts/install_missing.sh
. scripts/clang_asan.sh
install_missing "${build_packages[@]}"

configure_and_build() {  # build-dir sanitizers [targets...]
  local dir="$1" sanitizers="$2"
  shift 2
  # -O1: what the sanitizers are made for, and a third less compile time than -O2; -g1: line
  # tables name every frame of a report, at a third less compile time than full -g.
  cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g1 -DNDEBUG" \
    -DVANTORELL_SANITIZE="$sanitizers" -DVANTORELL_STATIC_LIBS=OFF \
    -DVANTORELL_BUILD_TESTS=ON -DVANTORELL_BUILD_BENCHMARKS=OFF >/dev/null
  cmake --build "$dir" ${1:+--target "$@"}
}

# Fails, showing them, when the run left any report behind.
check_reports() {  # report-dir label
  local reports=("$1"/report.*)
  if [[ -e "${reports[0]}" ]]; then
    echo "sanitize: $2: ${#reports[@]} report(s)" >&2
    head -n 80 "${reports[@]}" >&2
    return 1
  fi
  echo "sanitize: $2: clean" >&2
}

failed=()

run_address() {
  local dir="$clang_asan_dir" reports="$PWD/$clang_asan_dir/sanitizer-reports"
  build_clang_asan
  rm -rf "$reports" && mkdir -p "$reports"
  export ASAN_OPTIONS="log_path=$reports/report:detect_leaks=1:strict_string_checks=1:check_initialization_order=1:detect_stack_use_after_return=1"
  export UBSAN_OPTIONS="log_path=$reports/report:print_stacktrace=1"
  local ok=true
  ctest --test-dir "$dir" --output-on-failure --timeout 600 -j "$(nproc)" || ok=false

  install_node
  install_missing chromium
  (cd tests/node && npm ci --no-audit --no-fund --loglevel=error)
  VANTORELL_BINARY="$PWD/$dir/src/main/vantorell-shopify" VANTORELL_SANITIZED=address \
    node --test --test-concurrency=1 tests/node/ || ok=false
  unset ASAN_OPTIONS UBSAN_OPTIONS
  check_reports "$reports" "address,undefined" || ok=false
  $ok || failed+=(address)
}

run_thread() {
  local dir=build-tsan reports="$PWD/build-tsan/sanitizer-reports"
  local tests=(tests/engine/engine_test tests/store/store_test
               tests/ui/ui_test tests/ui/hud_blackbox_test)
  configure_and_build "$dir" thread vantorell-shopify "${tests[@]##*/}"
  rm -rf "$reports" && mkdir -p "$reports"
  export TSAN_OPTIONS="log_path=$reports/report:second_deadlock_stack=1"
  local ok=true t
  for t in "${tests[@]}"; do
    echo "sanitize: thread: $t" >&2
    # Without address-space randomization: ThreadSanitizer's fixed memory layout does not fit
    # every kernel's mmap randomization.
    setarch "$(uname -m)" -R "$dir/$t" --gtest_brief=1 || ok=false
  done
  unset TSAN_OPTIONS
  check_reports "$reports" "thread" || ok=false
  $ok || failed+=(thread)
}

for kind in "${kinds[@]}"; do
  case "$kind" in
    address) run_address ;;
    thread) run_thread ;;
    *) echo "sanitize: unknown kind '$kind' (address or thread)" >&2; exit 2 ;;
  esac
done

if ((${#failed[@]})); then
  echo "sanitize: failed: ${failed[*]}" >&2
  exit 1
fi
echo "sanitize: ${kinds[*]}: all clean" >&2
