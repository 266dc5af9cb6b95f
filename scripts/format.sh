#!/usr/bin/env bash
# Formats the C++ files in place; with --check, only reports those that are not formatted.
set -euo pipefail
cd "$(dirname "$0")/.."

case "${1:-}" in
    "") mode=(-i) ;;
    --check) mode=(--dry-run --Werror) ;;
    *)
        echo "usage: $0 [--check]" >&2
        exit 2
        ;;
esac

scripts/install-packages.sh --lint
find bench client examples include platform src tests \( -name '*.h' -o -name '*.cpp' \) -print0 |
    xargs -0 -n 32 -P "$(nproc)" clang-format-14 "${mode[@]}"
