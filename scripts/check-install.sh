#!/usr/bin/env bash
# Installs into a temporary prefix, then builds the first example against the installed package and runs it.
set -euo pipefail
cd "$(dirname "$0")/.."

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

scripts/install-packages.sh
cmake --preset release --log-level=WARNING >/dev/null
cmake --build --preset release --target tramline
for component in tramline platform; do
    cmake --install build/release --prefix "$work/staged" --component "$component" >/dev/null
done
# Nothing that is installed may remember where it was put.
mv "$work/staged" "$work/prefix"

mkdir "$work/source"
cp -r tests/install/CMakeLists.txt client examples/fan_out.cpp "$work/source/"
cmake -S "$work/source" -B "$work/consumer" -G Ninja -DCMAKE_PREFIX_PATH="$work/prefix" >/dev/null
cmake --build "$work/consumer"
env -u LD_LIBRARY_PATH "$work/consumer/fan_out"
