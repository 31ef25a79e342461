#!/usr/bin/env bash
# Sets up, builds and runs every test: the GoogleTest suites and black-box runs of the binary.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh build
ctest --test-dir build --output-on-failure --timeout 300 -j "$(nproc)"
