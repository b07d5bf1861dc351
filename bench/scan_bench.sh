#!/usr/bin/env bash
# Scanner benchmark on synthetic drives, on a warm cache. Each figure is the
# median of several runs, the commands taking turns (scan, md5sum, clamscan,
# scan, md5sum, ...):
#   20k    20,000 files, 1 GiB: the headless scan against repserve on
#          loopback, md5sum over the same qualifying files (found by find),
#          and clamscan given the same known-bad list as a hash-signature
#          database only; then the same drive scanned again with nothing
#          changed (from the caches) against md5sum; the scan's peak memory
#   100k   the same on 100,000 small files, about 114 MiB
#   delay  the 20k scan against a server that answers every request the
#          round trip late (bench/delay_server.py, HTTP/1.1), as a server
#          that far away would
#   https  the 20k scan against nginx over https with HTTP/2
#          (reputation/nginx/serve-tree.sh), taking turns with the repserve scan
#   far    the 20k scan against that nginx behind bench/delay_proxy.py, which
#          holds every chunk half the round trip each way (the TLS handshake
#          pays its round trips too), and whether the scan spoke HTTP/2
#   1m     one scan of 1,000,000 small files: its peak memory next to the
#          20k and 100k peaks, to show whether memory grows with the drive
#   bigfile  a file just past 4 GiB: its digest and the scan's peak memory
#   tweak  bench/tweak_bench.sh's tweak / grep figure (not run by default;
#          bench/run.sh runs that benchmark on its own)
# First scans read every file (--no-cache); rescans use the caches. Every
# server's CPU per request is its CPU time over the timed scans (from
# /proc/PID/stat, its own and its live workers') over the requests those
# scans sent, counted once per drive from repserve --log (a first scan of the
# same drive sends the same requests to every server). The machine's load is
# shown at the start and end of the run and of each part, with the CPU that
# other work took meanwhile; a run the machine was busy with other work
# during says so. A table of every figure with its goal ends the run.
#
# Usage: bench/scan_bench.sh [build folder] [--only PART[,PART...]] [--runs N]
#                            [--clam-runs N] [--delay-ms MS]
#                            [--delay-limit SECONDS]
# The same from the environment: SCAN_BENCH_ONLY, SCAN_BENCH_RUNS (5),
# SCAN_BENCH_CLAM_RUNS (as many as the runs; clamscan takes half a minute or
# more a drive, and 1 saves minutes, 0 leaves it out), SCAN_BENCH_DELAY_MS
# (the round trip of the delay and far parts, 50), SCAN_BENCH_DELAY_LIMIT
# (900). Smaller drives while trying changes: SCAN_BENCH_SCALE=0.1 makes
# every drive a tenth the size (in folders of their own). Generated drives
# are kept in BUILD/bench-scan, one folder per shape, and made again only
# when missing. bench/speed_table.sh runs the parts of the speed table.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
repo=$(dirname "$here")

build=build
if [ $# -gt 0 ] && [ "${1#-}" = "$1" ]; then
    build=$1
    shift
fi
only=${SCAN_BENCH_ONLY:-}
runs=${SCAN_BENCH_RUNS:-5}
clam_runs=${SCAN_BENCH_CLAM_RUNS:-}
delay_ms=${SCAN_BENCH_DELAY_MS:-50}
delay_limit=${SCAN_BENCH_DELAY_LIMIT:-900}
scale=${SCAN_BENCH_SCALE:-1}
while [ $# -gt 0 ]; do
    case $1 in
    --only) only=${2:?--only needs parts}; shift 2 ;;
    --only=*) only=${1#--only=}; shift ;;
    --runs) runs=${2:?}; shift 2 ;;
    --clam-runs) clam_runs=${2:?}; shift 2 ;;
    --delay-ms) delay_ms=${2:?}; shift 2 ;;
    --delay-limit) delay_limit=${2:?}; shift 2 ;;
    -h | --help) sed -n '2,/^set -euo/p' "$0" | sed '$d; s/^# \{0,1\}//'; exit 0 ;;
    *) echo "unknown argument: $1 (see --help)" >&2; exit 2 ;;
    esac
done
clam_runs=${clam_runs:-$runs}
all_parts="20k 100k delay https far 1m bigfile tweak"
default_parts="20k 100k delay https far 1m bigfile"
parts=${only:-$default_parts}
parts=" ${parts//,/ } "
for p in $parts; do
    case " $all_parts " in *" $p "*) ;; *) echo "unknown part: $p (parts: $all_parts)" >&2; exit 2 ;; esac
done
want() { [[ $parts == *" $1 "* ]]; }

build=$(cd "$build" && pwd)
suite="$build/suite"
work="$build/bench-scan"
results="$work/results.txt"
for p in scanner repbuild repserve $(want tweak && echo tweak); do
    if [ ! -x "$suite/$p" ]; then echo "Build first: $suite/$p is missing." >&2; exit 2; fi
done

if ! bash "$repo/scripts/install-deps.sh" clamav time >"$build/bench-scan-deps.log" 2>&1; then
    cat "$build/bench-scan-deps.log" >&2
    exit 1
fi

mkdir -p "$work"
# Drives of an earlier version of this benchmark, kept in one folder.
if [ -f "$work/shape" ]; then rm -rf "$work/drive" "$work/shape" "$work/known-bad.txt" "$work/tree"; fi
: >"$results"
note() { echo "$*" >>"$results"; }
now() { date +%s.%N; }

# --- servers; every one started here is stopped at exit ------------------

server_pids=()
group_pids=() # started in a session of their own: the whole group is stopped
stop_servers() {
    local p
    for p in "${group_pids[@]}"; do kill -TERM -- "-$p" 2>/dev/null || kill -TERM "$p" 2>/dev/null || true; done
    for p in "${server_pids[@]}"; do kill -TERM "$p" 2>/dev/null || true; done
    for p in "${server_pids[@]}" "${group_pids[@]}"; do wait "$p" 2>/dev/null || true; done
}
trap stop_servers EXIT
trap 'exit 130' INT TERM

wait_for_file() { # FILE PID SECONDS
    local i
    for ((i = 0; i < $3 * 20; ++i)); do
        [ -s "$1" ] && return 0
        kill -0 "$2" 2>/dev/null || return 1
        sleep 0.05
    done
    return 1
}

# Fails when a process started here (or a child of one) listens on anything
# but loopback.
check_loopback() {
    local pids=" " p
    for p in "${server_pids[@]}" "${group_pids[@]}"; do
        pids+="$p $(ps -e -o pid=,ppid= | awk -v root="$p" '
            { parent[$1] = $2 }
            END { for (q in parent) { r = q; while (r in parent && r != root && r > 1) r = parent[r]; if (r == root && q != root) printf "%s ", q } }') "
    done
    local bad
    bad=$(ss -Hltnp | while read -r _ _ _ local _ users; do
        case $local in 127.0.0.1:* | \[::1\]:* | \[::ffff:127.0.0.1\]:*) continue ;; esac
        # A listener of another user shows no pid: not ours.
        { grep -o 'pid=[0-9]*' <<<"$users" || true; } | cut -d= -f2 | while read -r p; do
            if [[ $pids == *" $p "* ]]; then echo "$local $users"; fi
        done
    done)
    if [ -n "$bad" ]; then
        echo "A server started by the benchmark listens beyond 127.0.0.1:" >&2
        echo "$bad" >&2
        exit 1
    fi
}

repserve_on() { # TREE PORT_FILE [OPTION...]: starts repserve, sets port and serve_pid
    local tree=$1 port_file=$2
    shift 2
    rm -f "$port_file"
    "$suite/repserve" --listen 127.0.0.1 --port 0 --port-file "$port_file" "$@" "$tree" >/dev/null 2>&1 &
    serve_pid=$!
    server_pids+=("$serve_pid")
    wait_for_file "$port_file" $serve_pid 10 || { echo "repserve did not start on $tree" >&2; exit 1; }
    port=$(cat "$port_file")
}

stop_server() { # PID: stops one server started here before the others
    local p kept=()
    kill -TERM "$1" 2>/dev/null || true
    wait "$1" 2>/dev/null || true
    for p in "${server_pids[@]}"; do [ "$p" = "$1" ] || kept+=("$p"); done
    server_pids=("${kept[@]}")
}

# A suite folder of its own per server, so the benchmark leaves the real one
# alone: suite_for FOLDER URL [CA FILE]
suite_for() {
    mkdir -p "$1/quarantine" "$1/images"
    for p in scanner batchrun; do ln -sf "$suite/$p" "$1/$p"; done
    cp "$suite/images/interface.bmp" "$1/images/"
    printf '.exe.dll.com.sys\r\n' >"$1/EXTSARC.DAT"
    printf '[General]\nServerBaseUrl=%s\n' "$2" >"$1/settings.ini"
    if [ -n "${3:-}" ]; then printf 'CaFile=%s\n' "$3" >>"$1/settings.ini"; fi
}

# --- drives ------------------------------------------------------------------

# make_drive FILES MIB: the drive and its known-bad list in $work/<files>x<MiB>
make_drive() {
    local dir="$work/$1x$2" t0
    if [ ! -f "$dir/known-bad.txt" ] || [ "$(cat "$dir/shape" 2>/dev/null)" != "$1 $2" ]; then
        rm -rf "$dir"
        mkdir -p "$dir/drive"
        echo "Making a synthetic drive: $1 files, about $2 MiB"
        t0=$(now)
        python3 - "$dir/drive" "$1" "$2" "$dir/known-bad.txt.new" <<'PY'
import hashlib, os, random, sys
root, count, total = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]) << 20
random.seed(7)
# Mixed sizes: mostly small files, a few large ones, scaled to the total.
weights = [random.choice([1, 1, 1, 2, 4, 8, 16, 64, 512]) for _ in range(count)]
scale = total / sum(weights)
exts = [".exe", ".dll", ".com", ".sys", ".txt", ".dat"]
bad = open(sys.argv[4], "w")
block = os.urandom(1 << 20)
made = set()
for i, w in enumerate(weights):
    d = os.path.join(root, "d%03d" % (i % 200), "s%02d" % (i % 17))
    if d not in made:
        os.makedirs(d, exist_ok=True)
        made.add(d)
    size = max(1, int(w * scale))
    head = b"file %d\n" % i
    if size <= len(block):
        data = (head + block[:size])[:size]
    else:
        data = (head + block * (size // len(block) + 1))[:size]
    name = os.path.join(d, "f%05d%s" % (i, exts[i % len(exts)]))
    with open(name, "wb") as f:
        f.write(data)
    if i % 67 == 0 and exts[i % len(exts)] not in (".txt", ".dat"):
        bad.write("%s:%d:Bench.Bad.%d\n" % (hashlib.md5(data).hexdigest(), size, i))
PY
        mv "$dir/known-bad.txt.new" "$dir/known-bad.txt"
        echo "$1 $2" >"$dir/shape"
        echo "  made in $(minus "$t0" "$(now)") s"
    fi
    "$suite/repbuild" --known-bad "$dir/known-bad.txt" "$dir/tree" >/dev/null
    # ClamAV's hash-signature database: digest:size:name.
    mkdir -p "$dir/clamdb"
    cp "$dir/known-bad.txt" "$dir/clamdb/bench.hdb"
    note "listed.$1x$2 $(wc -l <"$dir/known-bad.txt")"
}

# PID: user and system time in seconds of a server and its live workers
server_cpu() { python3 "$here/proc_sample.py" cpu "$1"; }
sum() { python3 -c 'import sys; print("%.3f" % sum(float(v) for v in sys.argv[1:]))' "$@"; }
minus() { python3 -c 'import sys; print("%.3f" % (float(sys.argv[2]) - float(sys.argv[1])))' "$1" "$2"; }

# The machine's load at the start and the end of the run and of each part,
# and how many cores other work kept busy in between: the 1-minute load at
# the end of a part counts the benchmark's own scans too.
cores=$(nproc)
mark() { # LABEL
    local m
    m=$(python3 "$here/proc_sample.py" mark $$)
    note "mark.$1 $m"
    echo "$m"
}
part_start() { # PART
    local m
    m=$(mark "start.$1")
    set -- "$1" $m
    printf -- '-- load at the start of %s: %s %s %s (1, 5, 15 min; %s cores)\n' "$1" "$5" "$6" "$7" "$cores"
}
part_end() { # PART
    local m0 m1
    m0=$(grep "^mark.start.$1 " "$results" | tail -n 1 | cut -d' ' -f2-)
    m1=$(mark "end.$1")
    python3 - "$1" "$cores" $m0 $m1 <<'PY'
import sys
part, cores = sys.argv[1], int(sys.argv[2])
t0, busy0, ours0, _, _, _, t1, busy1, ours1, l1, l5, l15 = sys.argv[3:]
wall = float(t1) - float(t0)
other = max(0.0, (float(busy1) - float(busy0)) - (float(ours1) - float(ours0))) / max(wall, 0.001)
print(f"-- load at the end of {part}: {l1} {l5} {l15}; other work kept {other:.2f} of {cores} cores"
      f" busy during its {wall:.0f} s")
PY
}

warm() { # DRIVE
    echo "Warming the cache: $1"
    find "$1" -type f -print0 | xargs -0 cat >/dev/null
}

# --- timed commands ----------------------------------------------------------

# scan NAME SUITE DRIVE LISTED LIMIT [CACHE]: one headless scan, timed, with
# its peak memory and the number of files it reported. Every file is read
# (--no-cache) unless CACHE is "cache": then unchanged files come from the
# digest cache the scan before filled.
scan() {
    local name=$1 dir=$2 drive=$3 listed=$4 limit=$5 cache=${6:-} rc=0 t0 t1 rss found inv
    local nocache=--no-cache c0="" c1 usage
    [ "$cache" != cache ] || nocache=
    rm -f "$dir/md5hash.map"
    # The CPU of the server watched (watch_pid) over this scan.
    [ -z "${watch_pid:-}" ] || c0=$(server_cpu "$watch_pid")
    t0=$(now)
    (cd "$dir" && /usr/bin/time -f '%M %U %S' -o "$dir/rss" timeout -k 10 "$limit" \
        ./scanner --scan "$drive" --copy $nocache >"$dir/scan.out" 2>"$dir/scan.err") || rc=$?
    t1=$(now)
    if [ -n "$c0" ]; then
        c1=$(server_cpu "$watch_pid")
        note "servercpu.$name $(minus "$c0" "$c1")"
    fi
    read -r rss usage <<<"$(tail -n 1 "$dir/rss")"
    rss=$((rss / 1024))
    note "cpu.$name $(sum $usage)"
    found=$(grep -c ' is infected with ' "$dir/scan.out" || true)
    inv=$( [ -f "$dir/md5hash.map" ] && python3 -c 'import os,sys; print("%.3f" % (os.stat(sys.argv[1]).st_mtime - float(sys.argv[2])))' "$dir/md5hash.map" "$t0" || echo -)
    local t
    t=$(python3 -c 'import sys; print("%.3f" % (float(sys.argv[2]) - float(sys.argv[1])))' "$t0" "$t1")
    if [ "$rc" -eq 124 ] || [ "$rc" -eq 137 ]; then
        note "timeout.$name $limit"
        printf '  %-16s over %s s (stopped)\n' "$name" "$limit"
        return 0
    fi
    note "time.$name $t"
    note "rss.$name $rss"
    note "found.$name $found $listed"
    note "inventory.$name $inv"
    printf '  %-16s %8.2f s  %4d MiB  found %d of %d listed%s\n' "$name" "$t" "$rss" "$found" "$listed" \
        "$([ "$found" = "$listed" ] || echo "  (exit status $rc; $(head -c 200 "$dir/scan.err" | tr '\n' ' '))")"
}

md5() { # NAME DRIVE
    local t0 t1
    t0=$(now)
    find "$2" -type f \( -name '*.exe' -o -name '*.dll' -o -name '*.com' -o -name '*.sys' \) -print0 |
        xargs -0 md5sum >/dev/null
    t1=$(now)
    note "time.$1 $(python3 -c 'import sys; print("%.3f" % (float(sys.argv[2]) - float(sys.argv[1])))' "$t0" "$t1")"
    printf '  %-16s %8.2f s\n' "$1" "$(tail -n 1 "$results" | cut -d' ' -f2)"
}

# settled DIR: waits until the drive in DIR (made just before its shape file)
# is older than the 35 s within which the digest cache keeps no change, so
# the scan that fills the caches fills them with every file.
settled() {
    local age
    age=$(python3 -c 'import os, sys, time; print(int(time.time() - os.stat(sys.argv[1]).st_mtime))' "$1/shape")
    if [ "$age" -lt 36 ]; then sleep $((36 - age)); fi
}

# rescans SIZE DIR LISTED SERVER_PID: a scan that fills the caches, then
# rescans of the unchanged drive taking turns with md5sum
rescans() {
    local size=$1 dir=$2 listed=$3 server=$4 r
    settled "$dir"
    scan "fill$size" "$dir/suite" "$dir/drive" "$listed" "$scan_limit" cache >/dev/null
    for ((r = 1; r <= runs; ++r)); do
        watch_pid=$server scan "rescan$size" "$dir/suite" "$dir/drive" "$listed" "$scan_limit" cache
        md5 "md5sum$size" "$dir/drive"
    done
}

clam() { # NAME DIR
    local t0 t1 found
    t0=$(now)
    clamscan --no-summary --infected -r -d "$2/clamdb/bench.hdb" "$2/drive" >"$2/clam.out" 2>&1 || true
    t1=$(now)
    found=$(grep -c 'FOUND' "$2/clam.out" || true)
    note "time.$1 $(python3 -c 'import sys; print("%.3f" % (float(sys.argv[2]) - float(sys.argv[1])))' "$t0" "$t1")"
    note "found.$1 $found $(wc -l <"$2/known-bad.txt")"
    printf '  %-16s %8.2f s  found %d\n' "$1" "$(grep "^time.$1 " "$results" | tail -n 1 | cut -d' ' -f2)" "$found"
}

# --- the parts ---------------------------------------------------------------

scan_limit=900
echo "Runs: $runs of each command, taking turns$(
    if (want 20k || want 100k) && [ "$clam_runs" -eq 0 ]; then
        echo "; clamscan left out"
    elif want 20k || want 100k; then
        echo "; clamscan $clam_runs per drive"
        [ "$clam_runs" -ge "$runs" ] || echo " (it takes half a minute or more a drive; SCAN_BENCH_CLAM_RUNS=$runs for the median of $runs)"
    fi | tr -d '\n')"
note "runs $runs"
note "clam_runs $clam_runs"
note "cores $cores"
note "delay_ms $delay_ms"
note "scale $scale"
note "parts $(echo $parts)"
part_start run

# A count scaled by SCAN_BENCH_SCALE
scaled() { python3 -c 'import sys; print(max(1, int(float(sys.argv[1]) * float(sys.argv[2]))))' "$1" "$scale"; }

# Drive, tree and repserve of one shape: sets dir, listed, port, serve_pid
shape() {
    dir="$work/$(scaled "$1")x$(scaled "$2")"
    make_drive "$(scaled "$1")" "$(scaled "$2")"
    listed=$(wc -l <"$dir/known-bad.txt")
    repserve_on "$dir/tree" "$dir/port"
    suite_for "$dir/suite" "http://127.0.0.1:$port/"
}

# The requests a first scan and a rescan of $dir's drive send, from the log
# of a repserve of its own (the timed servers keep no log, which costs a
# write a request): count_requests LABEL
count_requests() {
    local log="$dir/requests.log" n0 n1 n2 timed_pid=$serve_pid timed_port=$port
    rm -f "$log"
    repserve_on "$dir/tree" "$dir/count-port" --log "$log"
    suite_for "$dir/suite-count" "http://127.0.0.1:$port/"
    scan "count.$1" "$dir/suite-count" "$dir/drive" "$listed" "$scan_limit" >/dev/null
    n0=$(wc -l <"$log")
    # The first scan with the caches fills them; the one after is the rescan.
    settled "$dir"
    scan "countfill.$1" "$dir/suite-count" "$dir/drive" "$listed" "$scan_limit" cache >/dev/null
    n1=$(wc -l <"$log")
    scan "countre.$1" "$dir/suite-count" "$dir/drive" "$listed" "$scan_limit" cache >/dev/null
    n2=$(wc -l <"$log")
    stop_server "$serve_pid"
    serve_pid=$timed_pid
    port=$timed_port
    note "requests.$1 $n0"
    note "requests.re$1 $((n2 - n1))"
    echo "  requests: $n0 from a first scan, $((n2 - n1)) from a rescan (repserve --log)"
}

# Starts nginx over https on the 20k tree: sets ngport, ngpid, ngwork or
# notes why not (skip.nginx)
ngport=
start_nginx() {
    local serve_tree="$repo/reputation/nginx/serve-tree.sh"
    if [ ! -f "$serve_tree" ]; then
        note "skip.nginx $serve_tree is missing"
    elif [ ! -x /usr/sbin/nginx ]; then
        note "skip.nginx /usr/sbin/nginx is missing"
    else
        ngwork="$d20/nginx"
        rm -rf "$ngwork"
        mkdir -p "$ngwork"
        setsid bash "$serve_tree" "$d20/tree" "$ngwork" >"$d20/nginx.log" 2>&1 &
        ngpid=$!
        group_pids+=("$ngpid")
        if wait_for_file "$ngwork/port" $ngpid 30 && [ -s "$ngwork/ca.pem" ]; then
            ngport=$(cat "$ngwork/port")
        else
            note "skip.nginx serve-tree.sh did not start (see $d20/nginx.log: $(tail -n 3 "$d20/nginx.log" | tr '\n' ' '))"
        fi
    fi
    grep '^skip.nginx' "$results" | sed 's/^skip.nginx /Skipping nginx: /' || true
}

# The HTTP version curl gets from an https server with our CA: http_version PORT
http_version() {
    curl -s -o /dev/null -w '%{http_version}' --http2 --cacert "$ngwork/ca.pem" \
        "https://127.0.0.1:$1/blacklist/0/0000" || true
}

# Runs over twelve times the goal of 5 s are not repeated: the figure is far
# off either way, and each would take minutes. far_off NAME
far_off() {
    local last
    last=$(grep -E "^(time|timeout)\.$1 " "$results" | tail -n 1)
    [[ $last == timeout.* ]] || python3 -c 'import sys; sys.exit(float(sys.argv[1]) <= 60)' "${last##* }"
}

if want 20k || want https || want delay || want far; then
    shape 20000 1024
    d20=$dir
    listed20=$listed
    repserve20=$serve_pid
    https_dir=
    if want https || want far; then start_nginx; fi
    if want https && [ -n "$ngport" ]; then
        https_dir="$d20/suite-https"
        suite_for "$https_dir" "https://127.0.0.1:$ngport/" "$ngwork/ca.pem"
        version=$(http_version "$ngport")
        echo "nginx on https://127.0.0.1:$ngport/ answers over HTTP/${version:-?}"
        [ "$version" = 2 ] || note "warn.https nginx answered over HTTP/${version:-?}, not HTTP/2"
    fi
    check_loopback
    warm "$d20/drive"
    count_requests 20k

    if want 20k || [ -n "$https_dir" ]; then
        part_start 20k
        echo "== 20,000 files, 1 GiB$([ -z "$https_dir" ] || echo ", and over https from nginx")"
        for ((r = 1; r <= runs; ++r)); do
            watch_pid=$repserve20 scan scan20k "$d20/suite" "$d20/drive" "$listed20" "$scan_limit"
            if want 20k; then
                md5 md5sum20k "$d20/drive"
                ((r > clam_runs)) || clam clamscan20k "$d20"
            fi
            [ -z "$https_dir" ] || watch_pid=$ngpid scan https20k "$https_dir" "$d20/drive" "$listed20" "$scan_limit"
        done
        if want 20k; then
            # The same drive again, nothing changed: the digests and the
            # verdicts come from the caches the first of these scans fills.
            echo "== the same 20,000 files again, nothing changed"
            rescans 20k "$d20" "$listed20" "$repserve20"
        fi
        part_end 20k
    fi

    if want delay; then
        part_start delay
        echo "== 20,000 files against an HTTP/1.1 server $delay_ms ms away (limit $delay_limit s a run)"
        rm -f "$d20/delay-port"
        python3 "$here/delay_server.py" --delay-ms "$delay_ms" --port-file "$d20/delay-port" "$d20/tree" \
            >"$d20/delay.log" 2>&1 &
        server_pids+=($!)
        delay_pid=$!
        wait_for_file "$d20/delay-port" $! 20 || { echo "the delaying server did not start" >&2; exit 1; }
        check_loopback
        suite_for "$d20/suite-delay" "http://127.0.0.1:$(cat "$d20/delay-port")/"
        warm "$d20/drive"
        for ((r = 1; r <= runs; ++r)); do
            watch_pid=$delay_pid scan delay20k "$d20/suite-delay" "$d20/drive" "$listed20" "$delay_limit"
            # The server is one Python process: when it is busy most of the
            # scan, it and not the scanner sets the figure.
            printf '  %-16s the delaying server used %s s of CPU\n' "" \
                "$(grep '^servercpu.delay20k ' "$results" | tail -n 1 | cut -d' ' -f2)"
            if far_off delay20k; then
                ((r == runs)) || note "delay_runs $r"
                break
            fi
        done
        stop_server "$delay_pid"
        part_end delay
    fi

    if want far; then
        part_start far
        echo "== 20,000 files against nginx over https $delay_ms ms away (limit $delay_limit s a run)"
        if [ -z "$ngport" ]; then
            note "skip.far $(grep '^skip.nginx' "$results" | head -n 1 | cut -d' ' -f2-)"
        else
            rm -f "$d20/far-port"
            python3 "$here/delay_proxy.py" --rtt-ms "$delay_ms" --port-file "$d20/far-port" \
                --stats "$d20/far-stats.json" "$ngport" >"$d20/far.log" 2>&1 &
            server_pids+=($!)
            proxy_pid=$!
            wait_for_file "$d20/far-port" $! 20 || { echo "the delaying proxy did not start" >&2; exit 1; }
            check_loopback
            far_port=$(cat "$d20/far-port")
            suite_for "$d20/suite-far" "https://127.0.0.1:$far_port/" "$ngwork/ca.pem"
            warm "$d20/drive"
            for ((r = 1; r <= runs; ++r)); do
                p0=$(server_cpu "$proxy_pid")
                watch_pid=$ngpid scan far20k "$d20/suite-far" "$d20/drive" "$listed20" "$delay_limit"
                note "proxycpu.far20k $(minus "$p0" "$(server_cpu "$proxy_pid")")"
                if far_off far20k; then
                    ((r == runs)) || note "far_runs $r"
                    break
                fi
            done
            # What the scans offered in their TLS handshakes (ALPN), before
            # curl's own check through the proxy adds its connection.
            note "alpn.far $(python3 -c 'import json, sys; d = json.load(open(sys.argv[1])); print(d["connections"], " ".join("%s=%d" % (k.replace(" ", "_"), n) for k, n in d["alpn"].items()))' "$d20/far-stats.json")"
            version=$(http_version "$far_port")
            note "version.far ${version:-?}"
            echo "  the scans offered (ALPN) per connection: $(grep '^alpn.far ' "$results" | cut -d' ' -f3-);" \
                "curl through the proxy got HTTP/${version:-?}"
            stop_server "$proxy_pid"
        fi
        part_end far
    fi
fi

if want 100k; then
    shape 100000 114
    check_loopback
    warm "$dir/drive"
    count_requests 100k
    part_start 100k
    echo "== 100,000 small files, about 114 MiB"
    for ((r = 1; r <= runs; ++r)); do
        watch_pid=$serve_pid scan scan100k "$dir/suite" "$dir/drive" "$listed" "$scan_limit"
        md5 md5sum100k "$dir/drive"
        ((r > clam_runs)) || clam clamscan100k "$dir"
    done
    echo "== the same 100,000 files again, nothing changed"
    rescans 100k "$dir" "$listed" "$serve_pid"
    part_end 100k
fi

if want 1m; then
    # One scan: it takes minutes, and the figure is its peak memory.
    shape 1000000 1140
    check_loopback
    warm "$dir/drive"
    part_start 1m
    echo "== 1,000,000 small files: the scan's peak memory (one run)"
    watch_pid=$serve_pid scan scan1m "$dir/suite" "$dir/drive" "$listed" 3600
    part_end 1m
fi

if want bigfile; then
    # The scan of a drive holding one sparse file just past 4 GiB against one
    # holding a small file; the digest streams, so the peaks match. The big
    # file's digest must cover all of it, not the low 32 bits of its size:
    # 2^32 + 5 zero bytes digest to the value below.
    part_start bigfile
    echo "== one file past 4 GiB"
    big="$work/bigfile"
    mkdir -p "$big/drive" "$big/smalldrive"
    "$suite/repbuild" "$big/tree" >/dev/null
    repserve_on "$big/tree" "$big/port"
    check_loopback
    suite_for "$big/suite" "http://127.0.0.1:$port/"
    truncate -s $(((1 << 32) + 5)) "$big/drive/big.exe"
    printf 'small\n' >"$big/smalldrive/small.exe"
    scan bigfile "$big/suite" "$big/drive" 0 "$scan_limit" >/dev/null
    note "digest.bigfile $(head -c 32 "$big/suite/md5hash.map" 2>/dev/null || echo none) 968A8809AA0886D87F385D88733A98D2"
    scan smallfile "$big/suite" "$big/smalldrive" 0 "$scan_limit" >/dev/null
    part_end bigfile
fi

if want tweak; then
    part_start tweak
    echo "== tweak --accept-all over $(scaled 500000) paths against grep -c (bench/tweak_bench.sh)"
    if out=$(bash "$here/tweak_bench.sh" "$build" "$(scaled 500000)" 2>&1); then
        sed 's/^/  /' <<<"$out"
        note "tweak $(grep -E '^tweak .*/ grep =' <<<"$out" | tail -n 1)"
    else
        sed 's/^/  /' <<<"$out"
        note "skip.tweak bench/tweak_bench.sh failed"
    fi
    part_end tweak
fi

part_end run

python3 - "$results" <<'PY'
import re, statistics, sys

data = {}
for line in open(sys.argv[1]):
    key, _, value = line.rstrip("\n").partition(" ")
    data.setdefault(key, []).append(value)

def first(key, default=None):
    return data[key][0] if key in data else default

def times(name):
    return [float(v) for v in data.get("time." + name, [])]

def median(name):
    t = times(name)
    return statistics.median(t) if t else None

def runs(name):
    n = len(times(name))
    return f"{n} run" + ("s" if n != 1 else "")

def found_right(name):
    return all(v.split()[0] == v.split()[1] for v in data.get("found." + name, []))

def requests(label):
    v = first("requests." + label)
    return int(v) if v is not None else None

rows = []  # figure, value, goal, met

def ratio(label, a, b, goal, note=""):
    ma, mb = median(a), median(b)
    if ma is None or mb is None:
        return
    value = ma / mb
    met = "yes" if value <= goal else "no"
    if not found_right(a):
        met = "no (scan missed listed files)"
    rows.append((label, f"{value:.3f}  ({ma:.2f} s / {mb:.2f} s{note})", f"<= {goal}", met))

def clam_note(name):
    n = len(times(name))
    return f"; clamscan: {n} run" + ("" if n == 1 else "s") if n < int(data["runs"][0]) else ""

def rescan_note(label):
    n = requests("re" + label)
    return "" if n is None else f"; {n} request" + ("" if n == 1 else "s")

def far_scan(label, name, goal, extra=""):
    if "timeout." + name in data:
        rows.append((label, f"over {data['timeout.' + name][0]} s", f"<= {goal} s", "no"))
        return
    m = median(name)
    if m is None:
        return
    why = f", {runs(name)}" + (" (over 60 s: not repeated)" if name.replace("20k", "_runs") in data else "")
    met = "yes" if m <= goal else "no"
    if not found_right(name):
        met = "no (scan missed listed files)"
    rows.append((label, f"{m:.2f} s{why}{extra}", f"<= {goal} s", met))

delay = first("delay_ms", "50")
ratio("20k files: scan / md5sum", "scan20k", "md5sum20k", 1.2)
ratio("20k files: scan / clamscan -d .hdb", "scan20k", "clamscan20k", 0.2, clam_note("clamscan20k"))
ratio("20k files again, nothing changed: rescan / md5sum", "rescan20k", "md5sum20k", 0.25, rescan_note("20k"))
ratio("100k small files: scan / md5sum", "scan100k", "md5sum100k", 1.5)
ratio("100k small files: scan / clamscan -d .hdb", "scan100k", "clamscan100k", 0.2, clam_note("clamscan100k"))
ratio("100k files again, nothing changed: rescan / md5sum", "rescan100k", "md5sum100k", 0.25, rescan_note("100k"))

far_scan(f"20k files, HTTP/1.1 server {delay} ms away: scan", "delay20k", 5)

if "skip.nginx" in data and "https" in first("parts", "").split():
    rows.append(("20k files: nginx https HTTP/2 / repserve", "skipped: " + data["skip.nginx"][0], "<= 1.2", "-"))
elif "time.https20k" in data or "timeout.https20k" in data:
    if "timeout.https20k" in data:
        rows.append(("20k files: nginx https HTTP/2 / repserve", "over %s s" % data["timeout.https20k"][0], "<= 1.2", "no"))
    else:
        ratio("20k files: nginx https HTTP/2 / repserve", "https20k", "scan20k", 1.2,
              "; " + data["warn.https"][0] if "warn.https" in data else "")

if "skip.far" in data:
    rows.append((f"20k files, nginx https {delay} ms away: scan", "skipped: " + data["skip.far"][0], "<= 5 s", "-"))
elif "alpn.far" in data:
    parts = data["alpn.far"][0].split()
    connections, offers = int(parts[0]), dict(p.split("=", 1) for p in parts[1:])
    h2 = sum(int(n) for k, n in offers.items() if "h2" in k.split(","))
    version = first("version.far", "?")
    if h2 == connections and version == "2":
        spoke = "HTTP/2: yes"
    elif h2:
        spoke = "HTTP/2: on some connections"
    else:
        spoke = "HTTP/2: no"
    spoke += f" (h2 offered on {h2} of {connections} connections; curl through the proxy: HTTP/{version})"
    far_scan(f"20k files, nginx https {delay} ms away: scan", "far20k", 5, "; " + spoke)

def peak(name):
    v = [int(x) for x in data.get("rss." + name, [])]
    return max(v) if v else None

if peak("scan1m") is not None:
    p = peak("scan1m")
    others = ", ".join(f"{label}: {peak(n)} MiB" for label, n in
                       (("100k", "scan100k"), ("20k", "scan20k"), ("100k rescan", "rescan100k"),
                        ("20k rescan", "rescan20k")) if peak(n) is not None)
    rows.append(("peak memory, 1M small files (one run)", f"{p} MiB" + (f"  ({others})" if others else ""),
                 "<= 64 MiB, flat", "yes" if p <= 64 else "no"))
if peak("scan100k") is not None:
    p = peak("scan100k")
    rows.append(("peak memory, 100k scan", f"{p} MiB", "<= 64 MiB", "yes" if p <= 64 else "no"))
if peak("scan20k") is not None:
    rows.append(("peak memory, 20k scan", f"{peak('scan20k')} MiB", "-", "-"))

inv = [float(v) for v in data.get("inventory.scan20k", []) if v != "-"]
if inv and median("md5sum20k"):
    value = statistics.median(inv) / median("md5sum20k")
    rows.append(("20k files: inventory part of the scan / md5sum", f"{value:.3f}", "<= 1.2",
                 "yes" if value <= 1.2 else "no"))

if "digest.bigfile" in data:
    got, expected = data["digest.bigfile"][0].split()
    big, small = peak("bigfile"), peak("smallfile")
    rows.append(("one file past 4 GiB: digest", "right" if got == expected else f"wrong: {got}",
                 "right", "yes" if got == expected else "no"))
    rows.append(("one file past 4 GiB: peak memory", f"{big} MiB (one small file: {small} MiB)", "-", "-"))

if "skip.tweak" in data:
    rows.append(("tweak --accept-all over 500k paths / grep -c", "failed: " + data["skip.tweak"][0], "<= 2", "-"))
elif "tweak" in data:
    line = data["tweak"][0]
    m = re.search(r"=\s*([0-9.]+)\s*wall(?:,\s*([0-9.]+)\s*CPU)?", line)
    if m:
        value = float(m.group(1))
        cpu = f", CPU {m.group(2)}" if m.group(2) else ""
        rows.append(("tweak --accept-all over 500k paths / grep -c", f"{value:.2f}  (wall{cpu}; median of"
                     " tweak_bench.sh's rounds)", "<= 2", "yes" if value <= 2 else "no"))
    else:
        rows.append(("tweak --accept-all over 500k paths / grep -c", "unread: " + line, "<= 2", "-"))

# CPU per request: the server's CPU over the timed scans over the requests
# they sent; the scanner's is all of its CPU, digests included.
def per_request(label, key, scans_of, count):
    cpu = [float(v) for v in data.get(key, [])]
    if not cpu or not count:
        return
    rows.append((label, f"{sum(cpu) / (len(cpu) * count) * 1e6:.1f} us  ({sum(cpu):.2f} s over"
                 f" {len(cpu)} scan{'s' if len(cpu) != 1 else ''} of {count} requests{scans_of})", "-", "-"))

for drive in ("20k", "100k"):
    n = requests(drive)
    if n is None:
        continue
    rows.append((f"requests, {drive} drive", f"{n} a first scan, {requests('re' + drive)} a rescan", "-", "-"))
    per_request(f"repserve CPU per request, {drive} first scans", f"servercpu.scan{drive}", "", n)
    per_request(f"scanner CPU per request, {drive} first scans", f"cpu.scan{drive}", "; digests included", n)
n = requests("20k")
per_request("delay server CPU per request (Python)", "servercpu.delay20k", "", n)
per_request("nginx CPU per request, https", "servercpu.https20k", "; master and workers", n)
per_request(f"nginx CPU per request, https {delay} ms away", "servercpu.far20k", "; master and workers", n)
per_request("delaying proxy CPU per request (Python)", "proxycpu.far20k", "", n)

print()
for key in sorted((k for k in data if k.startswith("listed.")), key=lambda k: int(k[7:].split("x")[0])):
    print(f"drive {key[7:]}: {data[key][0]} files listed as bad")
n = int(data["runs"][0])
print(f"times are medians of {n} run{'s' if n != 1 else ''} taking turns unless said otherwise;"
      " peak memory is the highest of the runs")
if first("scale", "1") != "1":
    print(f"drives scaled by {data['scale'][0]} (SCAN_BENCH_SCALE): not the figures of the table's sizes")
w = [max(len(r[i]) for r in rows) if rows else 0 for i in range(4)]
header = ("figure", "value", "goal", "met")
w = [max(w[i], len(header[i])) for i in range(4)]
for r in [header] + rows:
    print("  ".join(r[i].ljust(w[i]) for i in range(4)).rstrip())

# The machine's load: at the start and end of the run and of each part, and
# the cores other work kept busy in between.
cores = int(first("cores", "1"))
def mark(label):
    v = first("mark." + label)
    return v.split() if v else None

print()
print(f"load (1, 5, 15 min) on {cores} cores, and the cores other work kept busy:")
busy_parts = []
labels = [k[len("mark.start."):] for k in data if k.startswith("mark.start.")]
for label in labels:
    a, b = mark("start." + label), mark("end." + label)
    if not a or not b:
        continue
    wall = float(b[0]) - float(a[0])
    other = max(0.0, (float(b[1]) - float(a[1])) - (float(b[2]) - float(a[2]))) / max(wall, 0.001)
    name = "the whole run" if label == "run" else label
    print(f"  {name:14} start {' '.join(a[3:6]):16} end {' '.join(b[3:6]):16}"
          f" other work {other:.2f} cores over {wall:.0f} s")
    if other > 0.25 * cores:
        busy_parts.append(name)
start = mark("start.run")
under = []
if start and float(start[3]) > 0.75 * cores:
    under.append(f"the 1-minute load was {start[3]} at the start (over {0.75 * cores:g})")
if busy_parts:
    under.append("other work kept over a quarter of the cores busy during " + ", ".join(busy_parts))
if under:
    print("RUN UNDER LOAD: " + "; ".join(under) + ". The figures are worse than on a quiet machine.")
else:
    print("quiet run: no other work to speak of (the load at the end counts this benchmark's own scans)")
PY
