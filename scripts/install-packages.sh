#!/usr/bin/env bash
# Installs the Debian packages that the project needs and this machine lacks.
#
#   scripts/install-packages.sh          what the build, the tests and the benchmarks need
#   scripts/install-packages.sh --lint   the formatter and the static analyser as well
#   scripts/install-packages.sh --fuzz   clang, libFuzzer and the symbolizer as well
set -euo pipefail

packages=(g++ cmake ninja-build libgtest-dev libgmock-dev libbenchmark-dev libprotobuf-dev protobuf-compiler
    libzmq3-dev cppzmq-dev)
case "${1:-}" in
    "") ;;
    --lint) packages+=(git clang-format-14 clang-tidy-14) ;;
    --fuzz) packages+=(clang-14 libclang-rt-14-dev llvm-14) ;;
    *)
        echo "usage: $0 [--lint|--fuzz]" >&2
        exit 2
        ;;
esac

if ! command -v dpkg-query >/dev/null; then
    echo "Not a Debian system: assuming that the equivalents of ${packages[*]} are installed." >&2
    exit 0
fi

missing=()
for package in "${packages[@]}"; do
    state=$(dpkg-query --show --showformat='${db:Status-Status}\n' "$package" 2>/dev/null || true)
    grep -qx installed <<<"$state" || missing+=("$package")
done
((${#missing[@]} > 0)) || exit 0

as_root=()
if ((EUID != 0)); then
    if ! command -v sudo >/dev/null; then
        echo "Missing ${missing[*]}, and there is no sudo: run $0 once as root, for instance with su -c." >&2
        exit 1
    fi
    as_root=(sudo)
fi
echo "Installing ${missing[*]}"
"${as_root[@]}" apt-get update
"${as_root[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install --yes --no-install-recommends "${missing[@]}"
