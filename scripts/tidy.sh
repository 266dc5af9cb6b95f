#!/usr/bin/env bash
# Runs clang-tidy on the given source files, or on all of the library, the platform layer, the client and the examples.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-packages.sh --lint
cmake --preset release >/dev/null
# Some sources include generated message classes.
cmake --build --preset release --target tramline

files=("$@")
((${#files[@]} > 0)) || mapfile -t files < <(find client examples platform src -name '*.cpp')

# clang-tidy counts the warnings that it suppresses in system headers even when told to be quiet.
printf '%s\0' "${files[@]}" |
    xargs -0 -n 1 -P "$(nproc)" clang-tidy-14 -p build/release --quiet \
        --header-filter="^$PWD/(client|examples|include|platform|src)/" 2>&1 |
    sed '/^[0-9]* warnings\? generated\.$/d'
