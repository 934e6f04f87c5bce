#!/usr/bin/env bash
# Runs the fuzz target.
#   run.sh replay FUZZER                        every seed and past finding once
#   run.sh fuzz FUZZER SECONDS WORKDIR [JOBS]   a session from the seeds
# FUZZ_SEED fixes the session's random seed (0, the default, picks one).
# A session keeps the new inputs it finds in WORKDIR/corpus, and any input
# that breaks the bridge in WORKDIR/findings, and fails then.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
# The board keeps each run's logs until the next power-on, which libFuzzer's
# per-input leak check takes for a leak and reruns every input for; the
# firmware has no heap to leak from.
options=(-dict="$here/bridge.dict" -max_len=4096 -timeout=60 -rss_limit_mb=4096 -detect_leaks=0)
# A small quarantine keeps the resident size down across many runs.
export ASAN_OPTIONS=${ASAN_OPTIONS:-quarantine_size_mb=64}

# The seeds, and the inputs that once made a run fail or stall.
seeds=("$here/corpus")
[ -d "$here/regressions" ] && seeds+=("$here/regressions")

case "${1:-}" in
  replay)
    shopt -s nullglob
    inputs=()
    for dir in "${seeds[@]}"; do inputs+=("$dir"/*); done
    exec "$2" "${options[@]}" "${inputs[@]}"
    ;;
  fuzz)
    fuzzer=$2 seconds=$3 work=$4 jobs=${5:-1}
    mkdir -p "$work/corpus" "$work/findings"
    options+=(-max_total_time="$seconds" -seed="${FUZZ_SEED:-0}" -print_final_stats=1
              -artifact_prefix="$work/findings/")
    [ "$jobs" -gt 1 ] && options+=(-fork="$jobs")
    status=0
    "$fuzzer" "${options[@]}" "$work/corpus" "${seeds[@]}" || status=$?
    if [ $status -ne 0 ]; then
      echo "the fuzzer found input that breaks the bridge, in $work/findings:" >&2
      ls "$work/findings" >&2
      echo "keep it as a regression case in tests/fuzz/regressions/ and fix the bridge" >&2
    fi
    exit $status
    ;;
  *)
    echo "usage: $0 replay FUZZER | fuzz FUZZER SECONDS WORKDIR [JOBS]" >&2
    exit 2
    ;;
esac
