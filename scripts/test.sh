#!/usr/bin/env bash
# Builds zeld and runs every test: the normal build, then the whole suite
# again under AddressSanitizer + UndefinedBehaviorSanitizer, then the
# threaded modules' unit tests and the end-to-end tests under ThreadSanitizer.
# All three builds treat warnings as errors; the suite's check_layers test
# checks the layers of the source tree (scripts/check-layers.py). Last, every
# libFuzzer target runs for a few seconds (scripts/fuzz.sh, clang build).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
jobs=$(nproc)

run_suite() {   # build-dir sanitizer targets ctest-args...
    local dir=$1 san=$2 targets=$3; shift 3
    # warnings fail the test command (a user's build keeps them warnings)
    cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZELD_SANITIZE="$san" -DZELD_WERROR=ON >/dev/null
    cmake --build "$dir" -j "$jobs" ${targets:+--target $targets}
    (cd "$dir" && ctest --output-on-failure -j "$jobs" "$@")
}

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=0
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
# The crash handler logs its last lines from the signal handler by design
# (a best-effort note on the way out); ThreadSanitizer would report that as a
# signal-unsafe call, which is not the kind of fault this run looks for.
export TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1:report_signal_unsafe=0

echo "== normal build"
run_suite build "" ""
echo "== AddressSanitizer + UndefinedBehaviorSanitizer"
run_suite build-asan "address,undefined" ""
echo "== ThreadSanitizer (threaded modules and the server end to end)"
run_suite build-tsan "thread" "" -R '^(unit_(pal|net|log|bsv|bsvf|vfs|pwd|ftpd|ssl|sh|dbg|httpd)|e2e_.*)$'
echo "== fuzz targets, a few seconds each (libFuzzer, clang)"
ZELD_WERROR=ON bash scripts/fuzz.sh 3
