#!/usr/bin/env bash
# Builds everything and runs the tests and the examples, installing missing packages first.
#
#   scripts/test.sh [release|asan|tsan] [ctest option...]
set -euo pipefail
cd "$(dirname "$0")/.."

preset=${1:-release}

scripts/install-packages.sh
cmake --preset "$preset"
cmake --build --preset "$preset"
ctest --preset "$preset" --parallel "$(nproc)" "${@:2}"
