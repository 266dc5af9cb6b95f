#!/usr/bin/env bash
# Runs the fault sweep with single failed calls and with runs of them, the churn, both sweeps on a device and the
# collective sweep, side by side, each for the given time, in the build of one preset. A soak of ten minutes under the
# sanitizers is therefore one run per preset: soak.sh asan, then soak.sh tsan. See tests/stress/stress.h for replaying.
#
#   scripts/soak.sh [release|asan|tsan] [seconds]
set -euo pipefail
cd "$(dirname "$0")/.."

preset=${1:-asan}
seconds=${2:-600}
grace=120 # for the last round; a test that takes longer has hung

cmake --preset "$preset"
cmake --build --preset "$preset" --target stress_test stress_device_test collective_sweep_test

export TRAMLINE_STRESS_SECONDS=$seconds
export TSAN_OPTIONS="suppressions=$PWD/tests/tsan.supp halt_on_error=1"

# soak <program> <tests> <name in the output>
soak() {
    timeout $((seconds + grace)) "build/$preset/bin/$1" --gtest_filter="$2" 2>&1 | sed --unbuffered "s/^/$3: /"
}

pids=()
soak stress_test 'FaultSweep.AnyOne*' FaultSweep &
pids+=($!)
soak stress_test 'FaultSweep.AnyRun*' FaultRuns &
pids+=($!)
soak stress_test 'Churn.*' Churn &
pids+=($!)
soak stress_device_test 'FaultSweepOnDevice.AnyOne*' FaultSweepOnDevice &
pids+=($!)
soak stress_device_test 'FaultSweepOnDevice.AnyRun*' FaultRunsOnDevice &
pids+=($!)
soak collective_sweep_test 'CollectiveSweep.*' CollectiveSweep &
pids+=($!)

status=0
for pid in "${pids[@]}"; do
    wait "$pid" || status=1
done
exit "$status"
