#!/usr/bin/env bash
# Installs into a temporary prefix, then builds the first example and the README's program against the installed
# library and client, and runs the example.
set -euo pipefail
cd "$(dirname "$0")/.."

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

scripts/install-packages.sh
cmake --preset release --log-level=WARNING >/dev/null
cmake --build --preset release --target tramline tramline_client
for component in tramline platform client; do
    cmake --install build/release --prefix "$work/staged" --component "$component" >/dev/null
done
# Nothing that is installed may remember where it was put.
mv "$work/staged" "$work/prefix"

mkdir "$work/source"
cp tests/install/CMakeLists.txt examples/fan_out.cpp "$work/source/"
# The README's program is built too, to show that its includes are found among the installed headers.
awk '/^```cpp$/ { inside = 1; next } /^```$/ { inside = 0 } inside' README.md >"$work/source/hello.cpp"
cmake -S "$work/source" -B "$work/consumer" -G Ninja -DCMAKE_PREFIX_PATH="$work/prefix" >/dev/null
cmake --build "$work/consumer"
env -u LD_LIBRARY_PATH "$work/consumer/fan_out"
