#!/usr/bin/env bash
# Uploads 200 files of 1 MiB to an FTP server on loopback with Uplift (no
# display, so it runs in the terminal) and with one `curl -T` invocation
# that sends the same files over one connection, and prints both times and
# their ratio. The best of RUNS rounds counts for each.
#   bench/uplift_bench.sh [BUILD_DIR] [FILES] [RUNS]
# The goal: Uplift within 1.5 times curl's time.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "${1:-build}" && pwd)
count=${2:-200}
runs=${3:-3}
uplift="$build/suite/Uplift"
if [[ ! -x $uplift ]]; then
    cmake --build "$build" --target Uplift -j 2 >/dev/null
fi
python=/usr/bin/python3
[[ -x $python ]] || python=python3

work=$(mktemp -d "${TMPDIR:-/tmp}/uplift-bench.XXXXXX")
server_pid=
cleanup() {
    [[ -n $server_pid ]] && kill "$server_pid" 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT

mkdir -p "$work/suite/quarantine" "$work/home" "$work/server"
for i in $(seq 1 "$count"); do
    name=$(printf '%032X' "$i")
    head -c 1048576 /dev/urandom >"$work/suite/quarantine/$name"
done

password=bench-$RANDOM$RANDOM
"$python" "$here/../testsupport/ftptestserver.py" --home "$work/server" --user sentry \
    --password "$password" >"$work/port" 2>"$work/server.log" &
server_pid=$!
for _ in $(seq 1 100); do
    grep -q '^PORT ' "$work/port" 2>/dev/null && break
    sleep 0.1
done
port=$(awk '/^PORT/ { print $2 }' "$work/port")
[[ -n $port ]] || { echo "the FTP server did not start" >&2; cat "$work/server.log" >&2; exit 1; }

printf '[General]\nFtpServerUrl=ftp://127.0.0.1:%s/\nFtpUserName=sentry\n' "$port" \
    >"$work/suite/settings.ini"
printf 'machine 127.0.0.1 login sentry password %s\n' "$password" >"$work/home/.netrc"
chmod 600 "$work/home/.netrc"

now() { date +%s.%N; }
elapsed() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", b - a }'; }
best() { awk -v a="$1" -v b="$2" 'BEGIN { print (b == "" || a < b) ? a : b }'; }
check_uploaded() {
    local got
    got=$(find "$work/server" -type f | wc -l)
    [[ $got -eq $count ]] || { echo "$1: $got of $count files arrived" >&2; exit 1; }
    (cd "$work/server" && md5sum -- *) | cmp -s - "$work/sums" ||
        { echo "$1: a file arrived changed" >&2; exit 1; }
    rm -f "$work/server"/*
}

# Warm the page cache so that both sides read from memory.
cat "$work/suite/quarantine"/* >/dev/null
files=$(cd "$work/suite/quarantine" && ls | paste -sd, -)
(cd "$work/suite/quarantine" && md5sum -- *) >"$work/sums"

uplift_best=
curl_best=
for _ in $(seq 1 "$runs"); do
    t0=$(now)
    (cd "$work/suite" && env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM \
        -u DBUS_SESSION_BUS_ADDRESS HOME="$work/home" "$uplift" >"$work/uplift.out")
    t1=$(now)
    check_uploaded Uplift
    uplift_best=$(best "$(elapsed "$t0" "$t1")" "$uplift_best")

    t0=$(now)
    (cd "$work/suite/quarantine" && curl -sS --netrc-file "$work/home/.netrc" \
        -T "{$files}" "ftp://127.0.0.1:$port/")
    t1=$(now)
    check_uploaded curl
    curl_best=$(best "$(elapsed "$t0" "$t1")" "$curl_best")
done

printf '%-40s %10s\n' "$count files of 1 MiB to loopback FTP" "seconds"
printf '%-40s %10s\n' "curl -T, one invocation" "$curl_best"
printf '%-40s %10s\n' "Uplift" "$uplift_best"
awk -v u="$uplift_best" -v c="$curl_best" \
    'BEGIN { printf "Uplift / curl: %.2f (goal: 1.5 or less)\n", u / c }'
