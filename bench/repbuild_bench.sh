#!/usr/bin/env bash
# repbuild benchmark on synthetic lists (bench/make_hash_lists.py), in each
# format it reads. Prints for each build: the time, the peak memory and the
# time of `LC_ALL=C sort -u` over the same digests; then the tree's size on
# disk and the time of an update that adds 10,000 known-bad digests.
#
# Usage: bench/repbuild_bench.sh [build folder]
# By default the lists are small (500,000 known good, 20,000 known bad) so a
# run takes a minute. REPBUILD_BENCH_FULL=1 uses the sizes a real tree has
# (50,000,000 known good, 2,000,000 known bad): it needs about 25 GiB of disk
# in BUILD/bench-repbuild and takes about half an hour, a third of it making
# the lists. REPBUILD_BENCH_GOOD and REPBUILD_BENCH_BAD set other sizes. The
# lists are kept and made again only when the sizes change; the two trees
# are kept for a look until the next run, which removes them first (removing
# two million files takes longer than writing them).
#
# Measured on the 2-core development machine, shared, at the full sizes:
#   sort -u of the same digests          169 s   4811 MiB
#   repbuild sqlite + hashsig            216 s     46 MiB   1.28 x sort -u
#   repbuild plain + csv.gz              134 s     41 MiB   0.79 x sort -u
#   tree                                 1,941,133 files, 7.5 GiB on disk, 1.5 GiB of data
#   update adding 10,000 known bad        11 s     10 MiB   9,951 buckets changed
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "${1:-build}" && pwd)
repbuild="$build/suite/repbuild"
[ -x "$repbuild" ] || { echo "no $repbuild: build the suite first" >&2; exit 2; }

if [ "${REPBUILD_BENCH_FULL:-0}" = 1 ]; then
    good=${REPBUILD_BENCH_GOOD:-50000000}
    bad=${REPBUILD_BENCH_BAD:-2000000}
else
    good=${REPBUILD_BENCH_GOOD:-500000}
    bad=${REPBUILD_BENCH_BAD:-20000}
fi
work="$build/bench-repbuild"
lists="$work/lists"
mkdir -p "$work"
if [ "$(cat "$lists/sizes" 2>/dev/null)" != "$good $bad" ]; then
    echo "making lists: $good known good, $bad known bad"
    rm -rf "$lists"
    python3 "$here/make_hash_lists.py" "$lists" "$good" "$bad"
    echo "$good $bad" > "$lists/sizes"
fi

# "seconds peak-KiB" of a command, its output thrown away.
measure() {
    /usr/bin/time -f '%e %M' -o "$work/time" "$@" > /dev/null 2> "$work/stderr" || {
        cat "$work/stderr" >&2
        return 1
    }
    cat "$work/time"
}

rm -rf "$work/tree-sqlite" "$work/tree"
sync
read -r sort_s sort_kib < <(measure env LC_ALL=C sort -u -o "$work/sorted" "$lists/all-digests.txt")
rm -f "$work/sorted"
printf '%-34s %8s s %8s MiB\n' "sort -u of the same digests" "$sort_s" $((sort_kib / 1024))

build_tree() {
    local label=$1 tree=$2
    shift 2
    sync
    read -r s kib < <(measure "$repbuild" "$@" "$work/$tree")
    printf '%-34s %8s s %8s MiB   %5.2f x sort -u\n' "$label" "$s" $((kib / 1024)) \
        "$(awk -v a="$s" -v b="$sort_s" 'BEGIN { print a / b }')"
}

build_tree "repbuild sqlite + hashsig" tree-sqlite \
    --known-good "$lists/good.db" --known-bad "$lists/bad.hsb"
build_tree "repbuild plain + csv.gz" tree \
    --known-good "$lists/good.txt" --known-bad "$lists/bad.csv.gz"

files=$(find "$work/tree" -type f | wc -l)
printf '%-34s %8s files, %s on disk, %s of data\n' "tree" "$files" \
    "$(du -sh "$work/tree" | cut -f1)" "$(du -sh --apparent-size "$work/tree" | cut -f1)"

read -r s kib < <(measure "$repbuild" --update --known-bad "$lists/add.txt" "$work/tree")
# The change list's closing line says how many buckets it names.
changed=$(tail -n 1 "$work/tree/changes/$(cut -d' ' -f1 "$work/tree/generation")/2" | cut -d' ' -f2)
printf '%-34s %8s s %8s MiB   %s buckets changed\n' "update adding 10,000 known bad" "$s" \
    $((kib / 1024)) "$changed"
