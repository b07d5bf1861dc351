#!/usr/bin/env bash
# All benchmarks: bench/run.sh [build folder]
set -euo pipefail
here=$(dirname "$0")
build=${1:-build}
bash "$here/scan_bench.sh" "$build"
if [ -f "$here/lockbox_bench.sh" ]; then
    bash "$here/lockbox_bench.sh" "$build"
fi
