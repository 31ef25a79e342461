#!/usr/bin/env bash
# Installs what the build needs (Debian 12, as root) and builds the program and its tests.
# Usage: scripts/setup.sh [build-dir]    (default: build)
set -euo pipefail
cd "$(dirname "$0")/.."
build_dir="${1:-build}"

. scripts/install_missing.sh
install_missing "${build_packages[@]}"

werror=OFF
[[ "${CI:-}" == "true" ]] && werror=ON
cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVANTORELL_WERROR="$werror" -DVANTORELL_BUILD_TESTS=ON -DVANTORELL_BUILD_BENCHMARKS=ON >/dev/null
cmake --build "$build_dir"
