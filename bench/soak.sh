#!/usr/bin/env bash
# Soak run of zeld (bench/soak.py): builds DIR/zeld if needed, then runs the
# soak against it.
#
#   sudo bench/soak.sh [--build DIR] [--minutes M] [--sessions N] [--tls-share F]
#                      [--think S] [--seed S] [--keep] [--json OUT]
#
# DIR: build unless --build says otherwise. A new DIR is configured as an
# optimised build without tests; an existing one is built as it is
# configured (an AddressSanitizer build too: export
# ASAN_OPTIONS=detect_leaks=1 for its leak check at the stop).
# Run it as root. Never part of scripts/test.sh.
set -euo pipefail
cd "$(dirname "$0")/.."

if [ "$(id -u)" -ne 0 ]; then
    echo "bench/soak.sh: run it as root (sudo bench/soak.sh ...)" >&2
    exit 1
fi
build=build
prev=
for arg in "$@"; do
    case "$arg" in
        --build=*) build=${arg#--build=} ;;
        *) [ "$prev" = --build ] && build=$arg ;;
    esac
    prev=$arg
done
if [ ! -f "$build/CMakeCache.txt" ]; then
    cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZELD_TESTS=OFF >/dev/null
fi
cmake --build "$build" --target zeld >/dev/null
exec python3 bench/soak.py "$@"
