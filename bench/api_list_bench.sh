#!/usr/bin/env bash
# What a hostile or broken main.db costs before the first file is looked at:
# lists of random 60-letter search texts (almost no shared prefixes, so one
# automaton state per letter) of the sizes below, each scored against a tiny
# file by api_score, which reads, bounds and builds the list as the API check
# does. Prints the outcome (built or refused), CPU seconds and peak memory.
#   16 MiB: over the file bound, refused unread
#    4 MiB: within the file bound, refused by the state bound
#    1 MiB: some 1 million states, just within the state bound, built
# Usage: bench/api_list_bench.sh [build folder]
set -euo pipefail

build=$(cd "${1:-build}" && pwd)
work="$build/bench-api-list"
scorer="$build/bench/api_score"

[ -x "$scorer" ] || { echo "Build first: $scorer is missing." >&2; exit 2; }
[ -x /usr/bin/time ] || bash "$(dirname "$0")/../scripts/install-deps.sh" time >/dev/null

mkdir -p "$work"
printf 'MZ sample' >"$work/sample.exe"
for mib in 16 4 1; do
    list="$work/random-$mib.db"
    if [ ! -s "$list" ]; then
        python3 - "$list" "$mib" <<'PY'
import random, string, sys
path, mib = sys.argv[1], int(sys.argv[2])
random.seed(3)
letters = string.ascii_letters.encode()
limit = mib * 1024 * 1024 - 64
with open(path, "wb") as f:
    size = 0
    while True:
        line = bytes(random.choice(letters) for _ in range(60)) + b"\t1\r\n"
        if size + len(line) > limit:
            break
        f.write(line)
        size += len(line)
PY
    fi
    set +e
    /usr/bin/time -v "$scorer" "$list" "$work/sample.exe" >"$work/out.txt" 2>"$work/time.txt"
    set -e
    outcome=$(grep -h -E '^score|refused' "$work/out.txt" "$work/time.txt" | head -1 | cut -c1-110)
    cpu=$(awk -F': ' '/User time|System time/ {s += $2} END {printf "%.2f", s}' "$work/time.txt")
    peak=$(awk -F': ' '/Maximum resident set size/ {print int($2 / 1024)}' "$work/time.txt")
    printf '%3s MiB list: %8s s CPU %6s MiB peak  %s\n' "$mib" "$cpu" "$peak" "$outcome"
done
