#!/usr/bin/env bash
# All benchmarks, or the ones named: bench/run.sh [build folder] [scan lockbox ...]
# The scan benchmark takes its options from the environment here, e.g.
#   SCAN_BENCH_ONLY=delay bench/run.sh build scan
set -euo pipefail
here=$(dirname "$0")
build=${1:-build}
shift || true
benches=("$@")
named=${#benches[@]}
[ "$named" -gt 0 ] || benches=(scan lockbox api tweak uplift connmap)
for bench in "${benches[@]}"; do
    if [ -f "$here/${bench}_bench.sh" ]; then
        echo "== $bench"
        bash "$here/${bench}_bench.sh" "$build"
    elif [ "$named" -gt 0 ]; then
        echo "no benchmark named $bench" >&2
        exit 2
    fi
done
