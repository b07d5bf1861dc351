#!/usr/bin/env bash
# Scanner benchmark on a synthetic drive, all in one run on a warm cache:
#   (a) the headless scan against a local reputation server (inventory and walk)
#   (b) md5sum over the same files, found by find (the hashing limit)
#   (c) clamscan given the same known-bad list as a hash-signature database only
# Usage: bench/scan_bench.sh [build folder] [files] [total MiB]
set -euo pipefail

build=$(cd "${1:-build}" && pwd)
files=${2:-20000}
total_mib=${3:-1024}
suite="$build/suite"
work="$build/bench-scan"
drive="$work/drive"

bash "$(dirname "$0")/../scripts/install-deps.sh" clamav >/dev/null

if [ ! -f "$work/known-bad.txt" ] || [ "$(cat "$work/shape" 2>/dev/null)" != "$files $total_mib" ]; then
    rm -rf "$work"
    mkdir -p "$drive"
    echo "Making a synthetic drive: $files files, about $total_mib MiB"
    python3 - "$drive" "$files" "$total_mib" "$work/known-bad.txt" <<'PY'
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
    echo "$files $total_mib" >"$work/shape"
fi
listed=$(wc -l <"$work/known-bad.txt")

"$suite/repbuild" --known-bad "$work/known-bad.txt" "$work/tree" >/dev/null
rm -f "$work/port"
"$suite/repserve" --port 0 --port-file "$work/port" "$work/tree" >/dev/null 2>&1 &
server=$!
trap 'kill $server 2>/dev/null || true' EXIT
for _ in $(seq 1 100); do [ -s "$work/port" ] && break; sleep 0.05; done
port=$(cat "$work/port")

# A suite folder of its own, so the benchmark leaves the real one alone.
run="$work/suite"
mkdir -p "$run/quarantine" "$run/images"
for p in scanner batchrun; do ln -sf "$suite/$p" "$run/$p"; done
cp "$suite/images/interface.bmp" "$run/images/"
printf '.exe.dll.com.sys\r\n' >"$run/EXTSARC.DAT"
printf '[General]\nServerBaseUrl=http://127.0.0.1:%s/\n' "$port" >"$run/settings.ini"

# ClamAV's hash-signature database: digest:size:name.
mkdir -p "$work/clamdb"
cp "$work/known-bad.txt" "$work/clamdb/bench.hdb"

echo "Warming the cache"
find "$drive" -type f -print0 | xargs -0 cat >/dev/null

now() { date +%s.%N; }
t0=$(now)
(cd "$run" && ./scanner --scan "$drive" --copy >"$work/scan.out" 2>"$work/scan.err") || true
t1=$(now)
find "$drive" -type f \( -name '*.exe' -o -name '*.dll' -o -name '*.com' -o -name '*.sys' \) -print0 |
    xargs -0 md5sum >/dev/null
t2=$(now)
clamscan --no-summary --infected -r -d "$work/clamdb/bench.hdb" "$drive" >"$work/clam.out" 2>&1 || true
t3=$(now)

inventory_end=$(stat -c %.Y "$run/md5hash.map")
walked=$(wc -l <"$run/md5hash.map")

# Peak memory: the same scan over a drive holding one sparse file just past
# 4 GiB against one holding a small file; the digest streams, so the peaks
# match. The big file's digest must cover all of it, not the low 32 bits of
# its size: 2^32 + 5 zero bytes digest to the value below.
mkdir -p "$work/bigdrive" "$work/smalldrive"
truncate -s $(((1 << 32) + 5)) "$work/bigdrive/big.exe"
big_digest=968A8809AA0886D87F385D88733A98D2
printf 'small\n' >"$work/smalldrive/small.exe"
peak() {
    python3 -c 'import resource, subprocess, sys
subprocess.run(sys.argv[1:], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
print(resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss // 1024)' "$@"
}
big_peak=$(cd "$run" && peak ./scanner --scan "$work/bigdrive")
big_listed=$(head -c 32 "$run/md5hash.map" 2>/dev/null || true)
if [ "$big_listed" != "$big_digest" ]; then
    echo "wrong digest for the file past 4 GiB: '$big_listed', expected $big_digest" >&2
    exit 1
fi
small_peak=$(cd "$run" && peak ./scanner --scan "$work/smalldrive")

found=$(grep -c ' is infected with ' "$work/scan.out" || true)
clam_found=$(grep -c 'FOUND' "$work/clam.out" || true)
python3 - "$t0" "$t1" "$t2" "$t3" "$files" "$found" "$clam_found" "$listed" "$inventory_end" "$big_peak" "$small_peak" "$walked" <<'PY'
import sys
t0, t1, t2, t3 = map(float, sys.argv[1:5])
files, found, clam, listed = sys.argv[5:9]
inventory = float(sys.argv[9]) - t0
big, small, walked = sys.argv[10], sys.argv[11], int(sys.argv[12])
scan, md5, clam_t = t1 - t0, t2 - t1, t3 - t2
print(f"files: {files}, listed as bad: {listed}, scanner found: {found}, clamscan found: {clam}")
print(f"(a) headless scan:   {scan:8.2f} s   of which inventory {inventory:.2f} s, walk {scan - inventory:.2f} s")
print(f"    inventory / md5sum = {inventory / (t2 - t1):5.2f}  (goal <= 1.2)")
print(f"    walk: {(scan - inventory) * 1000 / max(1, walked):.3f} ms per digest-list file ({walked} files, two lookups each)")
print(f"(b) find | md5sum:   {md5:8.2f} s   scan / md5sum   = {scan / md5:5.2f}  (goal <= 1.5)")
print(f"(c) clamscan (.hdb): {clam_t:8.2f} s   scan / clamscan = {scan / clam_t:5.2f}  (goal < 1)")
print(f"peak memory: {big} MiB scanning a file past 4 GiB (digest right), {small} MiB scanning a small one")
PY
