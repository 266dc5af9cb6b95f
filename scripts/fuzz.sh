#!/usr/bin/env bash
# Builds the fuzzers and runs them side by side, each from its own seeds, installing missing packages first.
#
#   scripts/fuzz.sh [seconds] [libFuzzer option...]     60 seconds and -seed=1 unless told otherwise
#
# Logs, corpora and the inputs that failed are left in build/fuzz/runs/. To replay one:
#
#   VELTRA_LOG_FILE=/dev/stderr build/fuzz/bin/<fuzzer> <file>
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${1:-60}
runs=build/fuzz/runs

scripts/install-packages.sh --fuzz
cmake --preset fuzz
cmake --build --preset fuzz

rm -rf "$runs"
mkdir -p "$runs"
trap 'jobs -p | xargs -r kill' EXIT
# Every input starts some twenty threads, and the sanitizer's work for each grows with its stack.
ulimit -s 512
export UBSAN_OPTIONS=print_stacktrace=1
declare -A pids
for fuzzer in control_fuzzer response_fuzzer start_fuzzer; do
    # Leaks are looked for at the exit only: the driver keeps what it has pooled, which would make every input suspect.
    "build/fuzz/bin/$fuzzer" --seeds="$runs/$fuzzer" -seed=1 -max_total_time="$seconds" -timeout=120 -max_len=4096 \
        -detect_leaks=0 -artifact_prefix="$runs/$fuzzer-" "${@:2}" "$runs/$fuzzer" >"$runs/$fuzzer.log" 2>&1 &
    pids[$fuzzer]=$!
done

status=0
for fuzzer in "${!pids[@]}"; do
    if wait "${pids[$fuzzer]}"; then
        echo "$fuzzer: $(grep -w DONE "$runs/$fuzzer.log")"
    else
        echo "$fuzzer failed:"
        grep -v '^#[0-9]' "$runs/$fuzzer.log"
        status=1
    fi
done
exit "$status"
