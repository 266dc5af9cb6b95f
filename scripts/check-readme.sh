#!/usr/bin/env bash
# Builds and runs the complete program of the README with the README's own command, as a newcomer would after
# scripts/demo.sh, so that the two cannot drift apart.
set -euo pipefail
cd "$(dirname "$0")/.."

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

scripts/demo.sh >/dev/null
awk '/^```cpp$/ { inside = 1; next } /^```$/ { inside = 0 } inside' README.md >"$work/hello.cpp"
# The command is the indented block that begins with g++, continued by trailing backslashes.
command=$(awk '/^    g\+\+ / { inside = 1 } inside { print; if (!/\\$/) exit }' README.md)
[[ -s $work/hello.cpp && -n $command ]] || { echo "the README has lost its program or its command" >&2; exit 1; }
command=${command//hello.cpp/$work/hello.cpp}
command=${command//-o hello/-o $work/hello}
eval "$command"

output=$(env -u LD_LIBRARY_PATH timeout 60 "$work/hello")
[[ $output == hello ]] || { echo "the README's program printed \"$output\"" >&2; exit 1; }
echo "the README's program printed \"$output\""
