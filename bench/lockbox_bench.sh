#!/usr/bin/env bash
# Encrypts and decrypts one 256 MiB file with lockbox's cipher code and with
# OpenSSL's Blowfish-CBC, and prints the speeds and their ratio.
#   bench/lockbox_bench.sh [BUILD_DIR] [SIZE_MIB]
# The goal: lockbox at no less than 0.9 times OpenSSL's speed.
set -euo pipefail

build=${1:-build}
mib=${2:-256}
bench="$build/bench/lockbox_bench"
if [[ ! -x $bench ]]; then
    cmake --build "$build" --target lockbox_bench -j 2 >/dev/null
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/lockbox-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT
file="$work/data.bin"
head -c "$((mib * 1024 * 1024))" /dev/urandom >"$file"
bytes=$(stat -c %s "$file")

now() { date +%s.%N; }
ossl() {
    openssl enc "$@" -bf-cbc -provider legacy -provider default \
        -K 00112233445566778899aabbccddeeff -iv 0000000000000000
}

# Warm the page cache so that both sides read from memory.
cat "$file" >/dev/null

t0=$(now); ossl -e -in "$file" -out "$work/ossl.enc"; t1=$(now)
ossl -d -in "$work/ossl.enc" -out "$work/ossl.dec"; t2=$(now)
cmp -s "$file" "$work/ossl.dec" || { echo "openssl round trip differs" >&2; exit 1; }
rm -f "$work/ossl.enc" "$work/ossl.dec"
ossl_enc=$(awk -v a="$t0" -v b="$t1" 'BEGIN { print b - a }')
ossl_dec=$(awk -v a="$t1" -v b="$t2" 'BEGIN { print b - a }')

declare -A lockbox
while read -r name seconds _; do
    lockbox[$name]=$seconds
done < <("$bench" "$file")

mbps() { awk -v n="$bytes" -v t="$1" 'BEGIN { printf "%.1f", n / 1000000 / t }'; }
ratio() { awk -v mine="$1" -v ref="$2" 'BEGIN { printf "%.2f", ref / mine }'; }

printf '%-34s %10s %10s\n' "$mib MiB Blowfish-CBC" "MB/s" "ratio"
printf '%-34s %10s\n' "openssl enc, encrypt" "$(mbps "$ossl_enc")"
printf '%-34s %10s\n' "openssl enc, decrypt" "$(mbps "$ossl_dec")"
for op in encrypt decrypt; do
    ref=$([[ $op == encrypt ]] && echo "$ossl_enc" || echo "$ossl_dec")
    for where in file memory; do
        t=${lockbox[$where-$op]}
        printf '%-34s %10s %9sx\n' "lockbox $op ($where)" "$(mbps "$t")" "$(ratio "$t" "$ref")"
    done
done
echo "(ratio = lockbox speed / openssl speed; goal >= 0.9 for the file operations)"
