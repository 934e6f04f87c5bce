#!/usr/bin/env bash
# Runs the fuzz target.
#   run.sh replay FUZZER                        every seed and past finding once
#   run.sh fuzz FUZZER SECONDS WORKDIR [JOBS]   a session from the seeds
#   run.sh script FUZZER INPUT SCRIPT           the schedule INPUT decodes to, as a vantrel-sim script
#   run.sh scripts FUZZER [--write]             fails unless every regression's kept script
#                                               (scripts/NAME.txt) is what the target writes for it;
#                                               --write writes them instead
# FUZZ_SEED fixes the session's random seed (0, the default, picks one).
# A session keeps the new inputs it finds in WORKDIR/corpus, and any input
# that breaks the bridge in WORKDIR/findings, and fails then.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
# The board keeps each run's logs until the next power-on, which libFuzzer's
# per-input leak check takes for a leak and reruns every input for; the
# firmware has no heap to leak from.
# Inputs of a thousand bytes hold sessions of a hundred steps; the search
# favours the inputs that run fastest.
options=(-dict="$here/bridge.dict" -max_len=1024 -entropic_scale_per_exec_time=1 -timeout=60 -rss_limit_mb=4096
         -detect_leaks=0)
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
  script)
    fuzzer=$2 input=$3 script=$4
    status=0
    VANTREL_FUZZ_SCRIPT=$script "$fuzzer" "${options[@]}" "$input" >/dev/null 2>&1 || status=$?
    [ -s "$script" ] || { echo "the fuzz target wrote no script for $input" >&2; exit 1; }
    [ $status -eq 0 ] || echo "$input still breaks the bridge (the script shows how)" >&2
    ;;
  scripts)
    fuzzer=$2 write=${3:-}
    mkdir -p "$here/scripts"
    scratch=$(mktemp -d)
    trap 'rm -rf "$scratch"' EXIT
    stale=0
    for input in "$here"/regressions/*; do
      name=$(basename "$input")
      VANTREL_FUZZ_SCRIPT=$scratch/$name.txt "$fuzzer" "${options[@]}" "$input" >/dev/null 2>&1 || true
      [ -s "$scratch/$name.txt" ] || { echo "the fuzz target wrote no script for $name" >&2; exit 1; }
      if [ "$write" = --write ]; then
        cp "$scratch/$name.txt" "$here/scripts/$name.txt"
      elif ! cmp -s "$scratch/$name.txt" "$here/scripts/$name.txt"; then
        echo "tests/fuzz/scripts/$name.txt is missing or not what the fuzz target writes for regressions/$name" >&2
        stale=1
      fi
    done
    [ $stale -eq 0 ] || { echo "rewrite them with: make fuzz-scripts" >&2; exit 1; }
    ;;
  *)
    echo "usage: $0 replay FUZZER | fuzz FUZZER SECONDS WORKDIR [JOBS] | script FUZZER INPUT SCRIPT | scripts FUZZER [--write]" >&2
    exit 2
    ;;
esac
