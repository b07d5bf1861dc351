#!/usr/bin/env bash
# The main job of `make run`: serves the demo reputation tree on 127.0.0.1,
# makes a demo drive holding the EICAR anti-virus test file and a few clean
# files, and scans it: in the scanner's window when a display is available,
# otherwise headless with the findings printed. The demo server stops when
# the scanner ends.
set -euo pipefail

suite=$(cd "${1:-build/suite}" && pwd)
build=$(dirname "$suite")
demo="$build/demo"
tree="$demo/reputation"
drive="$demo/drive"
source_dir=$(cd "$(dirname "$0")/.." && pwd)

# The demo server's own program is known good, so the port scan has a
# program to verify: the port it listens on is listed once it is known.
mkdir -p "$demo"
{
    cat "$source_dir/reputation/demo/known-good.txt"
    md5sum "$suite/repserve"
} >"$demo/known-good.txt"
"$suite/repbuild" --known-good "$demo/known-good.txt" \
    --known-bad "$source_dir/reputation/demo/known-bad.txt" \
    --resources "$source_dir/reputation/demo/resources" "$tree" >/dev/null

# The demo drive. The test file is written from its published 68-character
# string; it is never kept in the repository.
rm -rf "$drive"
mkdir -p "$drive/Downloads" "$drive/Programs/Tools" "$drive/.cache"
printf '%s' 'X5O!P%@AP[4\PZX54(P^)7CC)7}$EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*' >"$drive/Downloads/eicar.com"
printf 'MZ demo program, harmless\n' >"$drive/Programs/Tools/setup.exe"
printf 'MZ another harmless demo library\n' >"$drive/Programs/Tools/helper.dll"
printf 'notes that are not scanned\n' >"$drive/Downloads/readme.txt"
printf 'hidden cache\n' >"$drive/.cache/index.bin"
: >"$drive/Programs/empty.exe"
# One finding for each optional check: a program whose text names the API
# calls of code injection (API Heuristics), a name on the word list
# (Parental Control Scanning), a file in a listed install folder (Scan
# Common Install Paths), and an executable whose header carries a packer's
# section name (Detect Executable Packers).
mkdir -p "$drive/Games" "$drive/opt/ovrel-demo/adware"
printf 'MZ demo: CreateRemoteThread WriteProcessMemory VirtualAllocEx\n' >"$drive/Programs/Tools/injector.exe"
printf 'MZ a harmless game\n' >"$drive/Games/Casino night.exe"
printf 'MZ a harmless demo helper\n' >"$drive/opt/ovrel-demo/adware/helper.dll"
{
    printf 'MZ'
    head -c 502 /dev/zero
    printf 'UPX0\0\0\0\0'
} >"$drive/Programs/Tools/packed.exe"

# Settings for the demo: written when the suite has none, or rewritten when it
# is the demo's own; a settings.ini of the user's is left alone.
settings="$suite/settings.ini"
port_file="$demo/port"
rm -f "$port_file"
"$suite/repserve" --port 0 --port-file "$port_file" "$tree" >"$demo/repserve.log" 2>&1 &
server=$!
trap 'kill "$server" 2>/dev/null || true; wait "$server" 2>/dev/null || true' EXIT
for _ in $(seq 1 100); do
    [ -s "$port_file" ] && break
    sleep 0.05
done
[ -s "$port_file" ] || { echo "The demo reputation server did not start; see $demo/repserve.log" >&2; exit 2; }
port=$(cat "$port_file")
mkdir -p "$tree/ports"
printf 'Demo: the port of the demo reputation server\n' >"$tree/ports/$port"

if [ ! -f "$settings" ] || grep -q '^DemoSettings=true' "$settings"; then
    cat >"$settings" <<INI
[General]
DemoSettings=true
ServerBaseUrl=http://127.0.0.1:$port/
VendorWebAddress=https://ovrel.example/

[Drives]
d=$drive
INI
else
    echo "Using the suite's own settings.ini; the demo drive is $drive." >&2
fi

cd "$suite"
if [ -n "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ]; then
    ./scanner --drive d:
else
    echo "No display: scanning the demo drive $drive headless, with every optional check."
    status=0
    ./scanner --scan d: --api-heuristics --parental-control --install-paths --packers \
        --port-scan || status=$?
    case $status in
    0) echo "Nothing found." ;;
    1)
        echo "Found; quarantine now holds:"
        ls -l "$suite/quarantine"
        for f in Parental_Control_Scan.txt errors_installation.txt WrapscanResults/*.log; do
            [ -f "$f" ] && { echo "--- $f"; cat "$f"; }
        done
        ;;
    *) exit "$status" ;;
    esac
fi
