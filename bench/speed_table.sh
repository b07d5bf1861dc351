#!/usr/bin/env bash
# The speed table in one command: every figure with its goal, from one run
# of bench/scan_bench.sh over the parts that make it (first scans and
# rescans of 20,000 and 100,000 files against md5sum, 20,000 files against
# an HTTP/1.1 server and against nginx over https each 50 ms away, the peak
# memory of a scan of 1,000,000 files next to the smaller drives' peaks, and
# bench/tweak_bench.sh's tweak / grep figure), medians of 5 runs taking
# turns, each server's CPU per request and the machine's load at the start
# and end. clamscan is left out (--clam-runs N brings it back).
#
# Usage: bench/speed_table.sh [build folder] [scan_bench.sh options...]
# e.g. bench/speed_table.sh build --runs 7, or --only 20k,100k for some of
# it; SCAN_BENCH_SCALE=0.1 runs it on drives a tenth the size. The first run
# makes the drives (1,000,000 files take about 5 GB of disk and a million
# inodes) and keeps them in BUILD/bench-scan. On a 2-core machine that other
# work kept busy, the whole table took 27 minutes the first time (making the
# drives included) and 17 minutes with the drives made.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=build
if [ $# -gt 0 ] && [ "${1#-}" = "$1" ]; then
    build=$1
    shift
fi
exec bash "$here/scan_bench.sh" "$build" --only 20k,100k,delay,far,1m,tweak --clam-runs 0 "$@"
