#!/usr/bin/env bash
# repserve's cost per request: the server's CPU time (user + system, from
# /proc/PID/stat) per request under one load, and its system calls per
# request (strace -c -f on a shorter run of the same load). Given another
# repserve binary (for instance one built from an earlier commit), both serve
# the same tree and take turns under the same load; the CPU figure is the
# median of the runs, with the machine's load at the start and the end (a
# run under load says so).
#
# The load: REQUESTS lookups of a tree built by repbuild from 20,000 digests,
# over CONNECTIONS keep-alive connections, PIPELINE requests in flight on
# each (1: one at a time, as the scanner sends them); the blacklist bucket
# of a random digest (a miss, 404) and the whitelist bucket of a listed one
# (a hit, 200) by turns.
#
# Usage: bench/repserve_bench.sh [build folder] [--old REPSERVE] [--runs N]
#                                [--requests N] [--connections N]
#                                [--pipeline N] [--no-strace]
# Defaults: 5 runs of 100,000 requests, 16 connections, 1 in flight; the
# system calls counted over 20,000 requests (strace is installed by
# scripts/install-deps.sh when missing). Files go to BUILD/bench-repserve.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)

build=build
if [ $# -gt 0 ] && [ "${1#-}" = "$1" ]; then
    build=$1
    shift
fi
old=""
runs=5
requests=100000
connections=16
pipeline=1
strace_requests=20000
use_strace=1
while [ $# -gt 0 ]; do
    case $1 in
    --old) old=${2:?--old needs a repserve binary}; shift 2 ;;
    --runs) runs=${2:?}; shift 2 ;;
    --requests) requests=${2:?}; shift 2 ;;
    --connections) connections=${2:?}; shift 2 ;;
    --pipeline) pipeline=${2:?}; shift 2 ;;
    --no-strace) use_strace=0; shift ;;
    -h | --help) sed -n '2,/^set -euo/p' "$0" | sed '$d; s/^# \{0,1\}//'; exit 0 ;;
    *) echo "unknown argument: $1 (see --help)" >&2; exit 2 ;;
    esac
done

build=$(cd "$build" && pwd)
suite="$build/suite"
for p in repbuild repserve; do
    if [ ! -x "$suite/$p" ]; then echo "Build first: $suite/$p is missing." >&2; exit 2; fi
done
if [ -n "$old" ] && [ ! -x "$old" ]; then echo "Not a program: $old" >&2; exit 2; fi
work="$build/bench-repserve"
mkdir -p "$work"
if [ "$use_strace" = 1 ] && ! command -v strace >/dev/null; then
    if ! bash "$here/../scripts/install-deps.sh" strace >"$work/deps.log" 2>&1; then
        cat "$work/deps.log" >&2
        exit 1
    fi
fi
# The tree, made once: 20,000 known-good digests, 2,000 known-bad ones.
if [ ! -f "$work/tree/blacklist/0/0000" ] && [ ! -d "$work/tree/whitelist" ]; then
    python3 - "$work" <<'EOF'
import hashlib, sys
work = sys.argv[1]
with open(work + "/good.txt", "w") as good, open(work + "/bad.txt", "w") as bad:
    for i in range(20000):
        good.write(hashlib.md5(b"good %d" % i).hexdigest().upper() + "\n")
    for i in range(2000):
        bad.write(hashlib.md5(b"bad %d" % i).hexdigest().upper() + " Bench.Sample.%d\n" % i)
EOF
    rm -rf "$work/tree"
    "$suite/repbuild" --known-good "$work/good.txt" --known-bad "$work/bad.txt" "$work/tree" >/dev/null
fi

server_pids=()
stop_servers() {
    local p
    for p in "${server_pids[@]}"; do kill -TERM "$p" 2>/dev/null || true; done
    for p in "${server_pids[@]}"; do wait "$p" 2>/dev/null || true; done
}
trap stop_servers EXIT
trap 'exit 130' INT TERM

start_server() { # BINARY NAME: starts it on a free port; sets pid and port
    rm -f "$work/$2.port"
    "$1" --port 0 --port-file "$work/$2.port" "$work/tree" >/dev/null 2>&1 &
    pid=$!
    server_pids+=("$pid")
    local i
    for ((i = 0; i < 200; ++i)); do
        [ -s "$work/$2.port" ] && break
        sleep 0.05
    done
    [ -s "$work/$2.port" ] || { echo "$2 did not start" >&2; exit 1; }
    port=$(cat "$work/$2.port")
}

cpu_ticks() { # PID: user + system time in clock ticks
    awk '{ print $14 + $15 }' "/proc/$1/stat"
}

# The load: prints the seconds it took.
load() { # PORT REQUESTS
    python3 - "$1" "$2" "$connections" "$pipeline" "$work/good.txt" <<'EOF'
import hashlib, selectors, socket, sys, time
port, total, conns, depth = (int(a) for a in sys.argv[1:5])
good = [l.split()[0] for l in open(sys.argv[5]) if l.strip()]
def target(i):
    if i % 2:
        d = good[(i * 7919) % len(good)]
        return "/whitelist/%s/%s" % (d[0], d[1:5])
    d = hashlib.md5(b"miss %d" % i).hexdigest().upper()
    return "/blacklist/%s/%s" % (d[0], d[1:5])
requests = [("GET %s HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n" % target(i)).encode() for i in range(total)]
sel = selectors.DefaultSelector()
state = {}
nxt = 0
done = 0
def issue(s, st):
    global nxt
    batch = []
    while st["inflight"] < depth and nxt < total:
        batch.append(requests[nxt]); nxt += 1; st["inflight"] += 1
    if batch:
        s.sendall(b"".join(batch))
for _ in range(conns):
    s = socket.create_connection(("127.0.0.1", port))
    s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    st = {"inflight": 0, "buf": b""}
    state[s] = st
    sel.register(s, selectors.EVENT_READ)
start = time.monotonic()
for s, st in state.items():
    issue(s, st)
while done < total:
    for key, _ in sel.select():
        s = key.fileobj; st = state[s]
        data = s.recv(262144)
        if not data:
            sys.exit("the server closed a connection")
        buf = st["buf"] + data
        while True:
            end = buf.find(b"\r\n\r\n")
            if end < 0:
                break
            head = buf[:end]
            i = head.find(b"Content-Length: ")
            length = int(head[i + 16:head.find(b"\r\n", i)]) if i >= 0 else 0
            if len(buf) < end + 4 + length:
                break
            if not (head.startswith(b"HTTP/1.1 200") or head.startswith(b"HTTP/1.1 404")):
                sys.exit("unexpected answer: %r" % head[:40])
            buf = buf[end + 4 + length:]
            st["inflight"] -= 1
            done += 1
        st["buf"] = buf
        issue(s, st)
print("%.3f" % (time.monotonic() - start))
EOF
}

declare -A cpu_runs seconds_runs
names=(new)
binaries=("$suite/repserve")
if [ -n "$old" ]; then
    names=(old new)
    binaries=("$old" "$suite/repserve")
fi
declare -A pid_of port_of
for i in "${!names[@]}"; do
    start_server "${binaries[$i]}" "${names[$i]}"
    pid_of[${names[$i]}]=$pid
    port_of[${names[$i]}]=$port
    load "$port" 2000 >/dev/null # warm up: caches, connections
done

ticks_per_second=$(getconf CLK_TCK)
load_start=$(cut -d' ' -f1-3 /proc/loadavg)
echo "repserve benchmark: $requests requests, $connections connections, $pipeline in flight on each, $runs runs"
echo "load at start: $load_start (cores: $(nproc))"
for ((run = 1; run <= runs; ++run)); do
    for name in "${names[@]}"; do
        before=$(cpu_ticks "${pid_of[$name]}")
        took=$(load "${port_of[$name]}" "$requests")
        after=$(cpu_ticks "${pid_of[$name]}")
        us=$(awk -v t=$((after - before)) -v hz="$ticks_per_second" -v n="$requests" \
            'BEGIN { printf "%.2f", t / hz * 1e6 / n }')
        cpu_runs[$name]+="$us "
        seconds_runs[$name]+="$took "
        echo "  run $run $name: ${us} us CPU per request, ${took} s"
    done
done
load_end=$(cut -d' ' -f1-3 /proc/loadavg)

median() { tr ' ' '\n' | grep -v '^$' | sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

declare -A calls_of top_of
if [ "$use_strace" = 1 ]; then
    for name in "${names[@]}"; do
        out="$work/strace-$name.txt"
        strace -c -f -o "$out" -p "${pid_of[$name]}" 2>/dev/null &
        tracer=$!
        sleep 1 # attached before the load begins
        load "${port_of[$name]}" "$strace_requests" >/dev/null
        kill -INT "$tracer"
        wait "$tracer" 2>/dev/null || true
        # Columns: % time, seconds, usecs/call, calls, [errors,] syscall.
        calls_of[$name]=$(awk -v n="$strace_requests" '$NF == "total" { printf "%.2f", $4 / n }' "$out")
        top_of[$name]=$(awk -v n="$strace_requests" '
            $1 ~ /^[0-9.]+$/ && $NF != "total" { printf "%s %.2f, ", $NF, $4 / n }' "$out" |
            sed 's/, $//')
    done
fi

echo
printf '%-5s %-22s %-14s %s\n' server "CPU us/request (med)" "syscalls/req" "by call (per request)"
for name in "${names[@]}"; do
    med=$(median <<<"${cpu_runs[$name]}")
    printf '%-5s %-22s %-14s %s\n' "$name" "$med (${cpu_runs[$name]% })" "${calls_of[$name]:--}" \
        "${top_of[$name]:-}"
done
if [ -n "$old" ]; then
    awk -v o="$(median <<<"${cpu_runs[old]}")" -v n="$(median <<<"${cpu_runs[new]}")" \
        'BEGIN { if (o > 0) printf "new / old CPU per request: %.2f\n", n / o }'
fi
echo "load at end: $load_end"
awk -v s="$load_start" -v e="$load_end" -v c="$(nproc)" 'BEGIN {
    split(s, a, " "); split(e, b, " ");
    if (a[1] > c / 2 || b[1] > c / 2) print "(run under load: the 1-minute load was above half the cores)" }'
