#!/usr/bin/env bash
# Builds the library and runs the two first examples, installing missing packages first.
set -euo pipefail
cd "$(dirname "$0")/.."

examples=(fan_out spread_and_merge)

scripts/install-packages.sh
cmake --preset release --log-level=WARNING >/dev/null
cmake --build --preset release --target "${examples[@]}"
for example in "${examples[@]}"; do
    printf '\n== examples/%s.cpp\n' "$example"
    "build/release/bin/$example"
done
