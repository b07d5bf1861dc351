#!/usr/bin/env bash
# The main job of `make run`: serves the demo reputation tree on 127.0.0.1,
# makes a demo drive holding the EICAR anti-virus test file and a few clean
# files, and scans it: in the scanner's window when a display is available,
# otherwise headless with the findings printed. A local FTP server takes the
# quarantine, so the whole loop works: scan, quarantine, upload (the
# scanner's Exit starts Uplift; headless, the demo runs Uplift itself).
#
# Every run starts from a fresh demo suite folder, build/demo/suite, made
# from the data files of the build's suite folder; the programs stay where
# they were built. The demo servers stop when the demo ends.
set -euo pipefail

suite=$(cd "${1:-build/suite}" && pwd -P)
build=$(dirname "$suite")
demo="$build/demo"
tree="$demo/reputation"
drive="$demo/drive"
work="$demo/suite"
source_dir=$(cd "$(dirname "$0")/.." && pwd)

# The demo suite folder: the delivered data files and pictures, empty
# working folders, nothing of an earlier run. The programs refuse a suite
# folder that group or others may change, whatever the caller's umask.
umask 022
rm -rf "$work" "$tree" "$demo/ftp" "$demo/home"
mkdir -p "$work" "$demo/ftp" "$demo/home"
cp "$suite/EXTSARC.DAT" "$suite/AVSupport.dat" "$suite/packer.db" "$suite/offensive.dat" "$work/"
cp -r "$suite/images" "$work/images"
mkdir -p "$work/plugins" "$work/quarantine" "$work/logs" "$work/WrapscanResults"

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

servers=()
stop_servers() {
    for pid in "${servers[@]}"; do
        kill "$pid" 2>/dev/null || true
        wait "$pid" 2>/dev/null || true
    done
}
trap stop_servers EXIT

# Waits for a server's port file; its log is named when it never starts.
wait_for_port() {
    for _ in $(seq 1 100); do
        [ -s "$1" ] && return 0
        sleep 0.05
    done
    echo "The demo's $2 did not start; see $3" >&2
    exit 2
}

port_file="$demo/port"
rm -f "$port_file"
"$suite/repserve" --port 0 --port-file "$port_file" "$tree" >"$demo/repserve.log" 2>&1 &
servers+=($!)
wait_for_port "$port_file" "reputation server" "$demo/repserve.log"
port=$(cat "$port_file")
mkdir -p "$tree/ports"
printf 'Demo: the port of the demo reputation server\n' >"$tree/ports/$port"

# The FTP server that takes the quarantine: one account with a password made
# for this run, which Uplift finds in the demo's own ~/.netrc.
ftp_log="$demo/ftp.log"
ftp_password=$(head -c 18 /dev/urandom | base64 | tr -d '/+=')
# The system's interpreter holds the Debian package pyftpdlib, whatever
# other python3 PATH finds first.
python=/usr/bin/python3
[ -x "$python" ] || python=python3
# The password goes in on standard input: on the command line, ps would
# show it to every user of the machine.
"$python" "$source_dir/testsupport/ftptestserver.py" --home "$demo/ftp" --user demo \
    --password-stdin <<<"$ftp_password" >"$ftp_log" 2>&1 &
servers+=($!)
for _ in $(seq 1 100); do
    grep -q '^PORT ' "$ftp_log" && break
    sleep 0.05
done
grep -q '^PORT ' "$ftp_log" || { echo "The demo's FTP server did not start; see $ftp_log" >&2; exit 2; }
ftp_port=$(sed -n 's/^PORT //p' "$ftp_log" | head -n 1)
(umask 077 && printf 'machine 127.0.0.1 login demo password %s\n' "$ftp_password" >"$demo/home/.netrc")

cat >"$work/settings.ini" <<INI
[General]
ServerBaseUrl=http://127.0.0.1:$port/
VendorWebAddress=https://ovrel.example/
FtpServerUrl=ftp://127.0.0.1:$ftp_port/
FtpUserName=demo

[Drives]
d=$drive
INI

uploaded() {
    echo "The demo FTP server received:"
    ls -l "$demo/ftp"
}

# Is Uplift, started by the scanner's Exit, still at work?
uplift_running() {
    local p
    for p in /proc/[0-9]*; do
        [ "$(readlink "$p/exe" 2>/dev/null)" = "$suite/Uplift" ] && return 0
    done
    return 1
}

cd "$work"
export HOME="$demo/home"
if [ -n "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ]; then
    "$suite/scanner" --drive d:
    # The FTP server stays until the upload that Exit started has ended.
    while uplift_running; do
        sleep 0.5
    done
    uploaded
else
    echo "No display: scanning the demo drive $drive headless, with every optional check."
    status=0
    "$suite/scanner" --scan d: --api-heuristics --parental-control --install-paths --packers \
        --port-scan || status=$?
    case $status in
    0) echo "Nothing found." ;;
    1)
        echo "Found; quarantine now holds:"
        ls -l "$work/quarantine"
        for f in Parental_Control_Scan.txt errors_installation.txt WrapscanResults/*.log; do
            [ -f "$f" ] && { echo "--- $f"; cat "$f"; }
        done
        echo "Sending the quarantine, as the scanner's Exit does:"
        "$suite/Uplift"
        uploaded
        ;;
    *) exit "$status" ;;
    esac
fi
