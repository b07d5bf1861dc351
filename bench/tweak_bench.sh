#!/usr/bin/env bash
# Plug-in detector benchmark: tweak --accept-all over a listing of 500,000
# paths with a 100-product support list, against grep -c of the same listing
# for the same 100 names (fixed strings, any case), on a warm cache. The
# commands run in turn, round after round, so a change in the machine's load
# falls on all of them alike; the figures are medians. The load average at the
# start and the end is printed, and a run on a busy machine says so.
# Usage: bench/tweak_bench.sh [build folder] [paths] [rounds] [another tweak]
# With another tweak binary (an older build, say) it runs in the same rounds
# and gets a line of its own.
set -euo pipefail

build=$(cd "${1:-build}" && pwd)
paths=${2:-500000}
rounds=${3:-15}
other=${4:-}
if [ -n "$other" ]; then
    other=$(realpath "$other")
fi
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
# libraries), which no listing size changes.
mkdir -p "$work/empty/plugins"
cp "$work/AVSupport.dat" "$work/empty/"
: >"$work/empty/c_drive.map"

# Wall-clock time and CPU time (user + system) of each run: the CPU time is
# the steadier figure on a machine that others share.
python3 - "$build/suite/tweak" "$work" "$rounds" "$paths" "$other" <<'PY'
import os, resource, statistics, subprocess, sys, time
tweak, work, rounds, paths, other = sys.argv[1], sys.argv[2], int(sys.argv[3]), sys.argv[4], sys.argv[5]
empty = os.path.join(work, "empty")
# Without a display, as the scanner starts it.
env = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM")}

def clear(folder):
    for name in ("commandline.dat", "status.dat", "products.dat"):
        try:
            os.remove(os.path.join(folder, "plugins", name))
        except FileNotFoundError:
            pass

# Every command writes to a file, never to /dev/null: GNU grep, seeing its
# output go to /dev/null, stops at the first matching line as -q does, and
# would be timed over the first 25,000 lines only.
sink = open(os.path.join(work, "output.txt"), "wb")

def once(args, cwd):
    # Each tweak run starts without plug-in files; grep leaves them alone, so
    # the count below reads what the last tweak run registered.
    if args[0] != "grep":
        clear(cwd)
    sink.seek(0)
    sink.truncate()
    r0 = resource.getrusage(resource.RUSAGE_CHILDREN)
    t0 = time.perf_counter()
    subprocess.run(args, cwd=cwd, env=env, stdin=subprocess.DEVNULL, stdout=sink, check=True)
    t1 = time.perf_counter()
    r1 = resource.getrusage(resource.RUSAGE_CHILDREN)
    return (t1 - t0) * 1000, (r1.ru_utime - r0.ru_utime + r1.ru_stime - r0.ru_stime) * 1000

grep = ["grep", "-c", "-i", "-F", "-f", os.path.join(work, "names.txt"), os.path.join(work, "c_drive.map")]
commands = [("tweak --accept-all", [tweak, "--accept-all"], work),
            ("grep -c -i -F", grep, work),
            ("tweak, empty listing", [tweak, "--accept-all"], empty)]
if other:
    commands += [("other tweak", [other, "--accept-all"], work),
                 ("other, empty listing", [other, "--accept-all"], empty)]

def load():
    return os.getloadavg()[0]

cpus = os.cpu_count() or 1
load_start = load()
times = {name: [] for name, _, _ in commands}
for _ in range(rounds):
    for name, args, cwd in commands:
        times[name].append(once(args, cwd))
load_end = load()

accepted = sum(1 for _ in open(os.path.join(work, "plugins", "commandline.dat"), "rb"))
matched = subprocess.run(grep, capture_output=True, text=True).stdout.strip()

def med(name, i):
    return statistics.median(t[i] for t in times[name])

print(f"listing: {paths} paths, support list: 100 products, medians of {rounds} alternated rounds")
print(f"load average: {load_start:.2f} at the start, {load_end:.2f} at the end ({cpus} CPUs)")
if max(load_start, load_end) > cpus / 2:
    print("UNDER LOAD: the machine was busy; these figures are worse than a quiet run's")
print(f"                        wall ms   CPU ms")
for name, _, _ in commands:
    note = {"tweak --accept-all": f"({accepted} products registered)",
            "grep -c -i -F": f"({matched} lines)",
            "tweak, empty listing": "(starting the program)"}.get(name, "")
    print(f"{name + ':':22} {med(name, 0):8.1f} {med(name, 1):8.1f}   {note}")
g = "grep -c -i -F"
for name in ("tweak --accept-all", "other tweak"):
    if name in times:
        print(f"{name} / grep = {med(name, 0) / med(g, 0):5.2f} wall, "
              f"{med(name, 1) / max(med(g, 1), 0.001):5.2f} CPU  (goal <= 2)")
PY
