#!/usr/bin/env bash
# Opens 2,000 loopback sockets across 50 processes, then times
# ConnMap --no-confirm against ss -tunapH and compares the (port, program)
# pairs both find.
#   bench/connmap_bench.sh [BUILD_DIR] [RUNS]
# Goal: ConnMap within 2x of ss, and the same pairs for the sockets opened
# here. Needs CAP_SYS_PTRACE (root) like ConnMap itself.
set -euo pipefail

build=$(cd "${1:-build}" && pwd)
runs=${2:-15}
connmap="$build/suite/ConnMap"
holder="$build/tools/connmap_sockets"
if [[ ! -x $connmap || ! -x $holder ]]; then
    cmake --build "$build" --target ConnMap connmap_sockets -j 2 >/dev/null
fi
command -v ss >/dev/null || { echo "ss (iproute2) is needed" >&2; exit 1; }

work=$(mktemp -d "${TMPDIR:-/tmp}/connmap-bench.XXXXXX")
hold="$work/hold"
mkfifo "$hold"
# Every holder reads the FIFO; this shell keeps its writing end open, so they
# hold their sockets until the end closes it.
exec 3<>"$hold"
cleanup() {
    exec 3>&-
    wait 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT

# 40 sockets per process: listening and connected TCP, bound UDP, both IP versions.
kinds=(10*tcp4 10*udp4 6*tcp6 6*udp6 2*tcp4pair 2*udp4)
processes=50
pids=()
for ((i = 0; i < processes; ++i)); do
    "$holder" "${kinds[@]}" <"$hold" >"$work/holder.$i" &
    pids+=($!)
done
for ((i = 0; i < processes; ++i)); do
    until grep -qx ready "$work/holder.$i" 2>/dev/null; do
        kill -0 "${pids[i]}" 2>/dev/null || { echo "socket holder $i failed" >&2; exit 1; }
        sleep 0.05
    done
done
own_ports=$(cat "$work"/holder.* | awk '$1 == "tcp" || $1 == "udp" { print $2 }' | sort -un)
sockets=$(find /proc/[0-9]*/fd -mindepth 1 -maxdepth 1 2>/dev/null | wc -l || true)
echo "held: $(cat "$work"/holder.* | grep -c -e '^tcp' -e '^udp') bound sockets" \
    "(2 more descriptors per connected pair) in $processes processes," \
    "$(wc -l <<<"$own_ports") distinct ports; descriptors on the machine: $sockets"

now() { date +%s.%N; }
# Median of the wall times of RUNS runs of a command.
median_time() {
    local times=()
    for ((r = 0; r < runs; ++r)); do
        local t0 t1
        t0=$(now)
        "$@" >/dev/null
        t1=$(now)
        times+=("$(awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.6f", b - a }')")
    done
    printf '%s\n' "${times[@]}" | sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'
}

mkdir "$work/suite"
run_connmap() { (cd "$work/suite" && "$connmap" --no-confirm); }
run_ss() { ss -tunapH; }
run_connmap >/dev/null # warm both up
run_ss >/dev/null
t_connmap=$(median_time run_connmap)
t_ss=$(median_time run_ss)

# The pairs, taken from runs close together.
run_connmap | sort -u >"$work/connmap.pairs"
declare -A exe
ss -tunapH | awk '{
        port = $5; sub(/.*:/, "", port)
        rest = $0
        while (match(rest, /pid=[0-9]+/)) {
            print port "\t" substr(rest, RSTART + 4, RLENGTH - 4)
            rest = substr(rest, RSTART + RLENGTH)
        }
    }' | sort -u >"$work/ss.portpid"
while IFS=$'\t' read -r port pid; do
    [[ $port =~ ^[0-9]+$ && $port != 0 ]] || continue
    if [[ -z ${exe[$pid]+x} ]]; then
        exe[$pid]=$(readlink "/proc/$pid/exe" 2>/dev/null || true)
    fi
    [[ -n ${exe[$pid]} ]] && printf '%s\t%s\n' "$port" "${exe[$pid]}"
done <"$work/ss.portpid" | grep -v SYSTEM | sort -u >"$work/ss.pairs" || true

# The pairs of the sockets opened here: their ports and the holder's program
# (a port number can also be held elsewhere, on another address).
holder_exe=$(readlink "/proc/${pids[0]}/exe")
own() {
    awk -F'\t' -v exe="$holder_exe" 'NR == FNR { p[$1] = 1; next } ($1 in p) && $2 == exe' \
        <(echo "$own_ports") "$1"
}
own "$work/connmap.pairs" >"$work/connmap.own"
own "$work/ss.pairs" >"$work/ss.own"

printf '%-30s %12s\n' "" "median ms"
printf '%-30s %12.1f\n' "ss -tunapH" "$(awk -v t="$t_ss" 'BEGIN { print t * 1000 }')"
printf '%-30s %12.1f\n' "ConnMap --no-confirm" "$(awk -v t="$t_connmap" 'BEGIN { print t * 1000 }')"
echo "ratio ConnMap / ss: $(awk -v a="$t_connmap" -v b="$t_ss" 'BEGIN { printf "%.2f", a / b }')" \
    "(goal <= 2; $runs runs each)"

echo "pairs for the ports opened here: ConnMap $(wc -l <"$work/connmap.own"), ss $(wc -l <"$work/ss.own")"
status=0
if cmp -s "$work/connmap.own" "$work/ss.own"; then
    echo "  the same set"
else
    echo "  DIFFERENT:"
    diff "$work/ss.own" "$work/connmap.own" | head -20 || true
    status=1
fi
# Elsewhere on the machine ConnMap keeps one owner per port and kind where
# ss lists every holder, and sockets come and go between the runs.
echo "pairs on the whole machine: ConnMap $(wc -l <"$work/connmap.pairs"), ss $(wc -l <"$work/ss.pairs");" \
    "only ConnMap $(comm -13 "$work/ss.pairs" "$work/connmap.pairs" | wc -l)," \
    "only ss $(comm -23 "$work/ss.pairs" "$work/connmap.pairs" | wc -l)"
exit $status
