#!/usr/bin/env bash
# Runs every fuzz target for a fixed time on its corpus, then keeps only a
# minimised corpus in fuzz/corpus/<target>/. Exits non-zero when any target
# found a crash, a hang or a sanitizer report; the input that did it is kept
# in fuzz/crashes/<target>/.
#
#   fuzz/run.sh BUILD_FUZZ_DIR SECONDS [TARGET...]
set -uo pipefail

bin_dir=$(cd "$1" && pwd)
seconds=$2
shift 2
here=$(cd "$(dirname "$0")" && pwd)
targets=("$@")
if [ "${#targets[@]}" -eq 0 ]; then
  targets=(batchline wildcard mounts linereader settings extensions bucket lockbox digestlists
           servepath sockettables portsmap packerdb filesmap apiweights pathchecks avsupport
           plugins netrc)
fi
# A single input that takes this long is a hang, not a slow parser.
timeout_s=${FUZZ_TIMEOUT:-20}

# The parsers that read files read them from a private folder; on tmpfs a run
# costs no disk write, and thousands are made a second.
if [ -z "${TMPDIR:-}" ] && [ -d /dev/shm ] && [ -w /dev/shm ]; then
  export TMPDIR=/dev/shm
fi
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1}

failed=()
summary=()
for t in "${targets[@]}"; do
  fuzzer=$bin_dir/fuzz_$t
  if [ ! -x "$fuzzer" ]; then
    echo "fuzz: no fuzz target $t in $bin_dir" >&2
    failed+=("$t (not built)")
    continue
  fi
  work=$bin_dir/run/$t
  rm -rf "$work"
  mkdir -p "$work/corpus" "$work/merged" "$work/artifacts"
  corpus=$here/corpus/$t
  seeds=$here/seeds/$t
  mkdir -p "$corpus"
  cp -r "$corpus/." "$work/corpus/"

  echo "fuzz: $t for ${seconds}s"
  start=$(date +%s)
  "$fuzzer" -max_total_time="$seconds" -timeout="$timeout_s" -rss_limit_mb=2048 \
    -print_final_stats=1 -artifact_prefix="$work/artifacts/" \
    "$work/corpus" "$seeds" >"$work/fuzz.log" 2>&1
  rc=$?
  ran=$(($(date +%s) - start))
  stats=$(grep -E '^#[0-9]+' "$work/fuzz.log" | tail -n 1 |
    sed -E 's/.*(cov: [0-9]+) (ft: [0-9]+) (corp: [^ ]+).*/\1 \2 \3/')
  runs=$(sed -nE 's/^stat::number_of_executed_units: *([0-9]+)/\1/p' "$work/fuzz.log")

  if [ "$rc" -ne 0 ] || [ -n "$(ls -A "$work/artifacts")" ]; then
    mkdir -p "$here/crashes/$t"
    cp "$work/artifacts/"* "$here/crashes/$t/" 2>/dev/null
    echo "fuzz: $t FAILED (exit $rc) after ${ran}s; input kept in fuzz/crashes/$t/:" >&2
    ls "$work/artifacts" | sed 's/^/  /' >&2
    grep -m 1 -E 'ERROR: |runtime error|broken promise|deadly signal' "$work/fuzz.log" |
      sed 's/^/  /' >&2
    echo "  full log: $work/fuzz.log" >&2
    failed+=("$t")
  fi

  # Minimise into a fresh folder: only inputs that add coverage are kept,
  # so the corpus in the repository stays small.
  if "$fuzzer" -merge=1 -timeout="$timeout_s" -rss_limit_mb=2048 \
      "$work/merged" "$work/corpus" "$seeds" >"$work/merge.log" 2>&1; then
    find "$corpus" -mindepth 1 -delete
    cp -r "$work/merged/." "$corpus/"
  else
    echo "fuzz: $t: minimising the corpus failed; fuzz/corpus/$t left as it was" >&2
    echo "  log: $work/merge.log" >&2
    failed+=("$t (merge)")
  fi
  files=$(find "$corpus" -type f | wc -l)
  bytes=$(find "$corpus" -type f -printf '%s\n' | awk '{ n += $1 } END { print n + 0 }')
  summary+=("$(printf '%-12s %5ss %10s runs  %s  kept %s inputs (%s bytes)' \
    "$t" "$ran" "${runs:-?}" "${stats:-no stats}" "$files" "$bytes")")
done

echo
echo "fuzz: summary"
printf '  %s\n' "${summary[@]}"
if [ "${#failed[@]}" -gt 0 ]; then
  echo "fuzz: failed: ${failed[*]}" >&2
  exit 1
fi
echo "fuzz: no target found anything"
