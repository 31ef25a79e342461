#!/usr/bin/env bash
# Installs what the build needs (Debian 12, as root) and builds the program and its tests.
# Usage: scripts/setup.sh [build-dir]    (default: build)
set -euo pipefail
cd "$(dirname "$0")/.."
build_dir="${1:-build}"

packages=(cmake ninja-build g++ pkg-config libasio-dev libcli11-dev nlohmann-json3-dev
          libicu-dev libssl-dev libgtest-dev libgmock-dev googletest libbenchmark-dev)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if ((${#missing[@]})); then
  echo "setup: installing ${missing[*]}" >&2
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

werror=OFF
[[ "${CI:-}" == "true" ]] && werror=ON
cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVANTORELL_WERROR="$werror" -DVANTORELL_BUILD_TESTS=ON -DVANTORELL_BUILD_BENCHMARKS=ON >/dev/null
cmake --build "$build_dir"
