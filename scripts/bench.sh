#!/usr/bin/env bash
# Measures the release build and prints the table of figures. It takes a few minutes, and wants a quiet machine.
#
#   scripts/bench.sh [benchmark option...]    for instance --benchmark_filter=Route
#   scripts/bench.sh --brief                  runs each benchmark once, only to see that it works
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-packages.sh
cmake --preset release --log-level=WARNING >/dev/null
cmake --build --preset release --target tramline_bench

if [[ ${1:-} == --brief ]]; then
    TRAMLINE_BENCH_BRIEF=1 exec build/release/bin/tramline_bench --benchmark_min_time=0.01
fi
# The repetitions of all benchmarks are shuffled, so that a slow minute of the machine falls on both sides of a ratio.
exec build/release/bin/tramline_bench --benchmark_repetitions=7 --benchmark_enable_random_interleaving=true "$@"
