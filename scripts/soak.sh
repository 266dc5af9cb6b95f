#!/usr/bin/env bash
# Runs the fault sweep and the churn side by side, each for the given time. See tests/stress/stress.h for replaying.
#
#   scripts/soak.sh [release|asan|tsan] [seconds]
set -euo pipefail
cd "$(dirname "$0")/.."

preset=${1:-asan}
seconds=${2:-600}
grace=120 # for the last round; a test that takes longer has hung

cmake --preset "$preset"
cmake --build --preset "$preset" --target stress_test

export TRAMLINE_STRESS_SECONDS=$seconds
export TSAN_OPTIONS="suppressions=$PWD/tests/tsan.supp halt_on_error=1"

soak() {
    timeout $((seconds + grace)) "build/$preset/bin/stress_test" --gtest_filter="$1.*" 2>&1 | sed --unbuffered "s/^/$1: /"
}

pids=()
for suite in FaultSweep Churn; do
    soak "$suite" &
    pids+=($!)
done

status=0
for pid in "${pids[@]}"; do
    wait "$pid" || status=1
done
exit "$status"
