#!/usr/bin/env bash
# Scanner benchmark on synthetic drives, on a warm cache. Each figure is the
# median of several runs, the commands taking turns (scan, md5sum, clamscan,
# scan, md5sum, ...):
#   20k    20,000 files, 1 GiB: the headless scan against repserve on
#          loopback, md5sum over the same qualifying files (found by find),
#          and clamscan given the same known-bad list as a hash-signature
#          database only; the scan's peak memory
#   100k   the same on 100,000 small files, about 114 MiB
#   delay  the 20k scan against a server that answers every request 20 ms
#          late (bench/delay_server.py), as a far-away server would
#   https  the 20k scan against nginx over https with HTTP/2
#          (reputation/nginx/serve-tree.sh), taking turns with the repserve scan
#   bigfile  a file just past 4 GiB: its digest and the scan's peak memory
# and a table of every figure with its goal at the end.
#
# Usage: bench/scan_bench.sh [build folder] [--only PART[,PART...]] [--runs N]
#                            [--clam-runs N] [--delay-limit SECONDS]
# The same from the environment: SCAN_BENCH_ONLY, SCAN_BENCH_RUNS (3),
# SCAN_BENCH_CLAM_RUNS (as many as the runs; clamscan takes half a minute or
# more a drive, and 1 saves about three minutes),
# SCAN_BENCH_DELAY_LIMIT (900). Generated drives are kept in
# BUILD/bench-scan, one folder per shape, and made again only when missing.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
repo=$(dirname "$here")

build=build
if [ $# -gt 0 ] && [ "${1#-}" = "$1" ]; then
    build=$1
    shift
fi
only=${SCAN_BENCH_ONLY:-}
runs=${SCAN_BENCH_RUNS:-3}
clam_runs=${SCAN_BENCH_CLAM_RUNS:-$runs}
delay_limit=${SCAN_BENCH_DELAY_LIMIT:-900}
while [ $# -gt 0 ]; do
    case $1 in
    --only) only=${2:?--only needs parts}; shift 2 ;;
    --only=*) only=${1#--only=}; shift ;;
    --runs) runs=${2:?}; shift 2 ;;
    --clam-runs) clam_runs=${2:?}; shift 2 ;;
    --delay-limit) delay_limit=${2:?}; shift 2 ;;
    -h | --help) sed -n '2,/^set -euo/p' "$0" | sed '$d; s/^# \{0,1\}//'; exit 0 ;;
    *) echo "unknown argument: $1 (see --help)" >&2; exit 2 ;;
    esac
done
all_parts="20k 100k delay https bigfile"
parts=${only:-$all_parts}
parts=" ${parts//,/ } "
for p in $parts; do
    case " $all_parts " in *" $p "*) ;; *) echo "unknown part: $p (parts: $all_parts)" >&2; exit 2 ;; esac
done
want() { [[ $parts == *" $1 "* ]]; }

build=$(cd "$build" && pwd)
suite="$build/suite"
work="$build/bench-scan"
results="$work/results.txt"
for p in scanner repbuild repserve; do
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

repserve_on() { # TREE PORT_FILE: starts repserve, sets port
    rm -f "$2"
    "$suite/repserve" --listen 127.0.0.1 --port 0 --port-file "$2" "$1" >/dev/null 2>&1 &
    server_pids+=($!)
    wait_for_file "$2" $! 10 || { echo "repserve did not start on $1" >&2; exit 1; }
    port=$(cat "$2")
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
    local dir="$work/$1x$2"
    if [ ! -f "$dir/known-bad.txt" ] || [ "$(cat "$dir/shape" 2>/dev/null)" != "$1 $2" ]; then
        rm -rf "$dir"
        mkdir -p "$dir/drive"
        echo "Making a synthetic drive: $1 files, about $2 MiB"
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
for i, w in enumerate(weights):
    d = os.path.join(root, "d%03d" % (i % 200), "s%02d" % (i % 17))
    os.makedirs(d, exist_ok=True)
    size = max(1, int(w * scale))
    head = b"file %d\n" % i
    data = (head + block * (size // len(block) + 1))[:size]
    name = os.path.join(d, "f%05d%s" % (i, exts[i % len(exts)]))
    with open(name, "wb") as f:
        f.write(data)
    if i % 67 == 0 and exts[i % len(exts)] not in (".txt", ".dat"):
        bad.write("%s:%d:Bench.Bad.%d\n" % (hashlib.md5(data).hexdigest(), size, i))
PY
        mv "$dir/known-bad.txt.new" "$dir/known-bad.txt"
        echo "$1 $2" >"$dir/shape"
    fi
    "$suite/repbuild" --known-bad "$dir/known-bad.txt" "$dir/tree" >/dev/null
    # ClamAV's hash-signature database: digest:size:name.
    mkdir -p "$dir/clamdb"
    cp "$dir/known-bad.txt" "$dir/clamdb/bench.hdb"
    note "listed.$1x$2 $(wc -l <"$dir/known-bad.txt")"
}

server_cpu() { # PID: user and system time in seconds
    awk -v tick="$(getconf CLK_TCK)" '{ printf "%.2f\n", ($14 + $15) / tick }' "/proc/$1/stat"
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
    local nocache=--no-cache
    [ "$cache" != cache ] || nocache=
    rm -f "$dir/md5hash.map"
    t0=$(now)
    (cd "$dir" && /usr/bin/time -f %M -o "$dir/rss" timeout -k 10 "$limit" \
        ./scanner --scan "$drive" --copy $nocache >"$dir/scan.out" 2>"$dir/scan.err") || rc=$?
    t1=$(now)
    rss=$(($(tail -n 1 "$dir/rss") / 1024))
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
    if want 20k || want 100k; then
        echo "; clamscan $clam_runs per drive"
        [ "$clam_runs" -ge "$runs" ] || echo " (it takes half a minute or more a drive; SCAN_BENCH_CLAM_RUNS=$runs for the median of $runs)"
    fi | tr -d '\n')"
note "runs $runs"
note "clam_runs $clam_runs"

# Drive, tree and repserve of one shape: sets dir, listed, port
shape() {
    dir="$work/$1x$2"
    make_drive "$1" "$2"
    listed=$(wc -l <"$dir/known-bad.txt")
    repserve_on "$dir/tree" "$dir/port"
    suite_for "$dir/suite" "http://127.0.0.1:$port/"
}

if want 20k || want https || want delay; then
    shape 20000 1024
    d20=$dir
    listed20=$listed
    https_dir=
    if want https; then
        serve_tree="$repo/reputation/nginx/serve-tree.sh"
        if [ ! -f "$serve_tree" ]; then
            note "skip.https $serve_tree is missing"
        elif [ ! -x /usr/sbin/nginx ]; then
            note "skip.https /usr/sbin/nginx is missing"
        else
            ngwork="$d20/nginx"
            rm -rf "$ngwork"
            mkdir -p "$ngwork"
            setsid bash "$serve_tree" "$d20/tree" "$ngwork" >"$d20/nginx.log" 2>&1 &
            group_pids+=($!)
            if wait_for_file "$ngwork/port" $! 30 && [ -s "$ngwork/ca.pem" ]; then
                ngport=$(cat "$ngwork/port")
                https_dir="$d20/suite-https"
                suite_for "$https_dir" "https://127.0.0.1:$ngport/" "$ngwork/ca.pem"
                version=$(curl -s -o /dev/null -w '%{http_version}' --http2 --cacert "$ngwork/ca.pem" \
                    "https://127.0.0.1:$ngport/blacklist/0/0000" || true)
                echo "nginx on https://127.0.0.1:$ngport/ answers over HTTP/${version:-?}"
                [ "$version" = 2 ] || note "warn.https nginx answered over HTTP/${version:-?}, not HTTP/2"
            else
                note "skip.https serve-tree.sh did not start (see $d20/nginx.log: $(tail -n 3 "$d20/nginx.log" | tr '\n' ' '))"
            fi
        fi
        grep '^skip.https' "$results" | sed 's/^skip.https /Skipping https: /' || true
    fi
    check_loopback

    if want 20k || [ -n "$https_dir" ]; then
        echo "== 20,000 files, 1 GiB"
        warm "$d20/drive"
        for ((r = 1; r <= runs; ++r)); do
            scan scan20k "$d20/suite" "$d20/drive" "$listed20" "$scan_limit"
            if want 20k; then
                md5 md5sum20k "$d20/drive"
                ((r > clam_runs)) || clam clamscan20k "$d20"
            fi
            [ -z "$https_dir" ] || scan https20k "$https_dir" "$d20/drive" "$listed20" "$scan_limit"
        done
        if want 20k; then
            # The same drive again, nothing changed: the digests come from
            # the cache the first of these scans fills.
            scan fill20k "$d20/suite" "$d20/drive" "$listed20" "$scan_limit" cache >/dev/null
            for ((r = 1; r <= runs; ++r)); do
                scan rescan20k "$d20/suite" "$d20/drive" "$listed20" "$scan_limit" cache
                md5 md5sum20k "$d20/drive"
            done
        fi
    fi

    if want delay; then
        echo "== 20,000 files against a server answering 20 ms late (limit $delay_limit s a run)"
        rm -f "$d20/delay-port"
        python3 "$here/delay_server.py" --delay-ms 20 --port-file "$d20/delay-port" "$d20/tree" \
            >"$d20/delay.log" 2>&1 &
        server_pids+=($!)
        delay_pid=$!
        wait_for_file "$d20/delay-port" $! 20 || { echo "the delaying server did not start" >&2; exit 1; }
        check_loopback
        suite_for "$d20/suite-delay" "http://127.0.0.1:$(cat "$d20/delay-port")/"
        warm "$d20/drive"
        # Runs over four times the goal are not repeated: the figure is far
        # off either way, and each would take minutes.
        for ((r = 1; r <= runs; ++r)); do
            cpu0=$(server_cpu "$delay_pid")
            scan delay20k "$d20/suite-delay" "$d20/drive" "$listed20" "$delay_limit"
            # The server is one Python process: when it is busy most of the
            # scan, it and not the scanner sets the figure.
            cpu=$(python3 -c 'import sys; print("%.1f" % (float(sys.argv[2]) - float(sys.argv[1])))' "$cpu0" "$(server_cpu "$delay_pid")")
            note "servercpu.delay20k $cpu"
            printf '  %-16s the delaying server used %s s of CPU\n' "" "$cpu"
            last=$(grep -E '^(time|timeout)\.delay20k ' "$results" | tail -n 1)
            if [[ $last == timeout.* ]] || python3 -c 'import sys; sys.exit(float(sys.argv[1]) <= 120)' "${last##* }"; then
                ((r == runs)) || note "delay_runs $r"
                break
            fi
        done
    fi
fi

if want 100k; then
    echo "== 100,000 small files, about 114 MiB"
    shape 100000 114
    check_loopback
    warm "$dir/drive"
    for ((r = 1; r <= runs; ++r)); do
        scan scan100k "$dir/suite" "$dir/drive" "$listed" "$scan_limit"
        md5 md5sum100k "$dir/drive"
        ((r > clam_runs)) || clam clamscan100k "$dir"
    done
fi

if want bigfile; then
    # The scan of a drive holding one sparse file just past 4 GiB against one
    # holding a small file; the digest streams, so the peaks match. The big
    # file's digest must cover all of it, not the low 32 bits of its size:
    # 2^32 + 5 zero bytes digest to the value below.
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
fi

python3 - "$results" <<'PY'
import statistics, sys

data = {}
for line in open(sys.argv[1]):
    key, _, value = line.rstrip("\n").partition(" ")
    data.setdefault(key, []).append(value)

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

ratio("20k files: scan / md5sum", "scan20k", "md5sum20k", 1.5)
ratio("20k files: scan / clamscan -d .hdb", "scan20k", "clamscan20k", 0.2, clam_note("clamscan20k"))
ratio("20k files again, nothing changed: rescan / md5sum", "rescan20k", "md5sum20k", 0.25)
ratio("100k small files: scan / md5sum", "scan100k", "md5sum100k", 2.5)
ratio("100k small files: scan / clamscan -d .hdb", "scan100k", "clamscan100k", 0.2, clam_note("clamscan100k"))

if "time.delay20k" in data or "timeout.delay20k" in data:
    label = "20k files, server 20 ms late: scan"
    if "timeout.delay20k" in data:
        rows.append((label, f"over {data['timeout.delay20k'][0]} s", "<= 30 s", "no"))
    else:
        m = median("delay20k")
        why = f", {runs('delay20k')}" + (" (over 120 s: not repeated)" if "delay_runs" in data else "")
        cpu = statistics.median(float(v) for v in data.get("servercpu.delay20k", ["0"]))
        why += f"; server CPU {cpu:.1f} s"
        if cpu > 0.8 * m:
            why += " (the server may be what limits it)"
        met = "yes" if m <= 30 else "no"
        if not found_right("delay20k"):
            met = "no (scan missed listed files)"
        rows.append((label, f"{m:.2f} s{why}", "<= 30 s", met))

if "skip.https" in data:
    rows.append(("20k files: nginx https HTTP/2 / repserve", "skipped: " + data["skip.https"][0], "<= 1.2", "-"))
elif "time.https20k" in data or "timeout.https20k" in data:
    if "timeout.https20k" in data:
        rows.append(("20k files: nginx https HTTP/2 / repserve", "over %s s" % data["timeout.https20k"][0], "<= 1.2", "no"))
    else:
        ratio("20k files: nginx https HTTP/2 / repserve", "https20k", "scan20k", 1.2,
              "; " + data["warn.https"][0] if "warn.https" in data else "")

def peak(name):
    v = [int(x) for x in data.get("rss." + name, [])]
    return max(v) if v else None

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

print()
for key in sorted((k for k in data if k.startswith("listed.")), key=lambda k: int(k[7:].split("x")[0])):
    print(f"drive {key[7:]}: {data[key][0]} files listed as bad")
n = int(data["runs"][0])
print(f"times are medians of {n} run{'s' if n != 1 else ''} taking turns unless said otherwise;"
      " peak memory is the highest of the runs")
w = [max(len(r[i]) for r in rows) if rows else 0 for i in range(4)]
header = ("figure", "value", "goal", "met")
w = [max(w[i], len(header[i])) for i in range(4)]
for r in [header] + rows:
    print("  ".join(r[i].ljust(w[i]) for i in range(4)).rstrip())
PY
