#!/usr/bin/env bash
# The API heuristics check on one large executable, on a warm cache:
#   (a) scoring a 1 GiB file named like an executable against a main.db of
#       2,000 search texts (the list read, the automaton built, the file read)
#   (b) md5sum of the same file (the cost of reading and digesting it once)
# with the peak memory of each from /usr/bin/time -v. Goals: (a) within 2x
# the time of (b), and a peak under 64 MiB whatever the file's size.
# Usage: bench/api_bench.sh [build folder] [file MiB] [search texts]
set -euo pipefail

build=$(cd "${1:-build}" && pwd)
mib=${2:-1024}
texts=${3:-2000}
work="$build/bench-api"
scorer="$build/bench/api_score"

[ -x "$scorer" ] || { echo "Build first: $scorer is missing." >&2; exit 2; }
[ -x /usr/bin/time ] || bash "$(dirname "$0")/../scripts/install-deps.sh" time >/dev/null

mkdir -p "$work"
if [ "$(cat "$work/shape" 2>/dev/null)" != "$mib $texts" ]; then
    echo "Making main.db ($texts search texts) and sample.exe ($mib MiB)"
    python3 - "$work" "$mib" "$texts" <<'PY'
import os, random, sys
work, mib, count = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
random.seed(11)
# Names shaped like the system functions a weighted list holds.
verbs = ["Create", "Open", "Read", "Write", "Query", "Set", "Get", "Virtual", "Reg", "Nt",
         "Load", "Map", "Enum", "Find", "Inject", "Allocate", "Protect", "Terminate"]
nouns = ["Process", "Thread", "File", "Key", "Value", "Memory", "Section", "Module",
         "Window", "Hook", "Token", "Service", "Object", "Library", "Pipe", "Mutex", "Event"]
tails = ["", "A", "W", "Ex", "ExA", "ExW", "Internal", "2"]
names = set()
while len(names) < count:
    names.add(random.choice(verbs) + random.choice(nouns) + random.choice(nouns[:6] + [""])
              + random.choice(tails) + ("%d" % random.randint(0, 99) if random.random() < 0.5 else ""))
names = sorted(names)
with open(os.path.join(work, "main.db"), "wb") as f:
    for n in names:
        f.write(b"%s\t%d\tbench weight\r\n" % (n.encode(), random.randint(-5, 20)))
# Random bytes (CR and LF among them), with a tenth of the names sprinkled
# through the file and one name across a CR LF.
sprinkle = [n.encode() for n in random.sample(names, count // 10)]
block = 1 << 20
with open(os.path.join(work, "sample.exe"), "wb") as f:
    for i in range(mib):
        data = bytearray(os.urandom(block))
        name = sprinkle[i % len(sprinkle)]
        at = random.randint(16, block - len(name) - 16)
        data[at:at + len(name)] = name
        if i == mib // 2:
            split = names[0].encode()
            data[100:100 + len(split) + 2] = split[:3] + b"\r\n" + split[3:]
        f.write(data)
PY
    echo "$mib $texts" >"$work/shape"
fi

measure() {
    # Prints "<wall seconds> <CPU seconds> <peak KiB>" of the command, after
    # one warming run. On a shared machine the CPU time (user and system) is
    # the steadier figure.
    "$@" >/dev/null
    /usr/bin/time -v "$@" 2>"$work/time.txt" >"$work/out.txt"
    local wall cpu peak
    wall=$(awk -F': ' '/Elapsed \(wall clock\)/ {print $2}' "$work/time.txt" |
        awk -F: '{ if (NF == 3) print $1 * 3600 + $2 * 60 + $3; else print $1 * 60 + $2 }')
    cpu=$(awk -F': ' '/User time|System time/ {s += $2} END {printf "%.2f", s}' "$work/time.txt")
    peak=$(awk -F': ' '/Maximum resident set size/ {print $2}' "$work/time.txt")
    echo "$wall $cpu $peak"
}

read -r api_s api_cpu api_kib < <(measure "$scorer" "$work/main.db" "$work/sample.exe")
echo "api_score: $(cat "$work/out.txt")"
read -r md5_s md5_cpu md5_kib < <(measure md5sum "$work/sample.exe")

ratio() { awk -v a="$1" -v m="$2" 'BEGIN { printf "%.2f", (m > 0 ? a / m : 0) }'; }
printf '%-24s %8s s wall %8s s CPU %6s MiB peak\n' "API check, $mib MiB" "$api_s" "$api_cpu" \
    "$((api_kib / 1024))"
printf '%-24s %8s s wall %8s s CPU %6s MiB peak\n' "md5sum, same file" "$md5_s" "$md5_cpu" \
    "$((md5_kib / 1024))"
echo "API check / md5sum: $(ratio "$api_s" "$md5_s")x wall, $(ratio "$api_cpu" "$md5_cpu")x CPU" \
    "(goal: 2x or less; peak under 64 MiB)"
