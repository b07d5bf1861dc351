#!/usr/bin/env bash
# Plug-in detector benchmark: tweak --accept-all over a listing of 500,000
# paths with a 100-product support list, against grep -c of the same listing
# for the same 100 names (fixed strings, any case). Best of several runs each,
# on a warm cache.
# Usage: bench/tweak_bench.sh [build folder] [paths] [runs]
set -euo pipefail

build=$(cd "${1:-build}" && pwd)
paths=${2:-500000}
runs=${3:-15}
work="$build/bench-tweak"
rm -rf "$work"
mkdir -p "$work/plugins"

# A listing shaped like a real drive: deep folders, many file names, and a
# product executable every 50,000 lines (so ten are accepted).
python3 - "$work" "$paths" <<'PY'
import random, sys
work, count = sys.argv[1], int(sys.argv[2])
random.seed(11)
names = ["scan%02d" % i for i in range(100)]
with open(work + "/AVSupport.dat", "w", newline="") as f:
    for i, n in enumerate(names):
        f.write("@Product %d\r\n%s -r --report [path]\r\n" % (i, n))
with open(work + "/names.txt", "w") as f:
    f.write("".join("/%s\n" % n for n in names))
exts = [".so", ".txt", ".png", ".py", ".h", ".conf", ""]
with open(work + "/c_drive.map", "w", newline="") as f:
    for i in range(count):
        if i % 50000 == 25000:
            name = random.choice(names).upper()
        else:
            name = "file%06d%s" % (i, random.choice(exts))
        f.write("/srv/share/d%03d/s%02d/t%d/%s\r\n" % (i % 997, i % 31, i % 7, name))
PY

cat "$work/c_drive.map" >/dev/null
# The same program over an empty listing: what starting it costs (loading the
# Qt libraries), which no listing size changes.
mkdir -p "$work/empty/plugins"
cp "$work/AVSupport.dat" "$work/empty/"
: >"$work/empty/c_drive.map"

# Best wall-clock time and best CPU time (user + system) of several runs of
# each: the CPU time is the steadier figure on a machine that others share.
python3 - "$build/suite/tweak" "$work" "$runs" "$paths" <<'PY'
import os, resource, subprocess, sys, time
tweak, work, runs, paths = sys.argv[1], sys.argv[2], int(sys.argv[3]), sys.argv[4]

def measure(args, cwd, before=None):
    wall, cpu = [], []
    for _ in range(runs):
        if before:
            before()
        r0 = resource.getrusage(resource.RUSAGE_CHILDREN)
        t0 = time.perf_counter()
        subprocess.run(args, cwd=cwd, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL)
        t1 = time.perf_counter()
        r1 = resource.getrusage(resource.RUSAGE_CHILDREN)
        wall.append(t1 - t0)
        cpu.append(r1.ru_utime - r0.ru_utime + r1.ru_stime - r0.ru_stime)
    return min(wall) * 1000, min(cpu) * 1000

def clear(folder):
    def run():
        for name in ("commandline.dat", "status.dat", "products.dat"):
            try:
                os.remove(os.path.join(folder, "plugins", name))
            except FileNotFoundError:
                pass
    return run

tw = measure([tweak, "--accept-all"], work, clear(work))
accepted = sum(1 for _ in open(os.path.join(work, "plugins", "commandline.dat"), "rb"))
empty = os.path.join(work, "empty")
st = measure([tweak, "--accept-all"], empty, clear(empty))
grep = ["grep", "-c", "-i", "-F", "-f", os.path.join(work, "names.txt"), os.path.join(work, "c_drive.map")]
gr = measure(grep, work)
matched = subprocess.run(grep, capture_output=True, text=True).stdout.strip()
print(f"listing: {paths} paths, support list: 100 products, best of {runs} runs")
print(f"                      wall ms   CPU ms")
print(f"tweak --accept-all:  {tw[0]:8.1f} {tw[1]:8.1f}   ({accepted} products registered)")
print(f"grep -c -i -F:       {gr[0]:8.1f} {gr[1]:8.1f}   ({matched} lines)")
print(f"tweak, empty listing:{st[0]:8.1f} {st[1]:8.1f}   (starting the program)")
print(f"tweak / grep = {tw[0] / gr[0]:5.2f} wall, {tw[1] / max(gr[1], 0.001):5.2f} CPU  (goal <= 3)")
PY
