#!/usr/bin/env bash
# Sets everything up, builds everything (what scripts/demo.sh built is
# reused), and runs every test (unit and end to end).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
ctest --test-dir "${BUILD_DIR:-build}" --output-on-failure -j"$(nproc)" "$@"
