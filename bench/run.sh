#!/usr/bin/env bash
# All benchmarks: bench/run.sh [build folder]
set -euo pipefail
here=$(dirname "$0")
build=${1:-build}
for bench in scan lockbox api tweak uplift connmap; do
    if [ -f "$here/${bench}_bench.sh" ]; then
        echo "== $bench"
        bash "$here/${bench}_bench.sh" "$build"
    fi
done
