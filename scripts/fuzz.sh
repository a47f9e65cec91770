#!/usr/bin/env bash
# Runs the libFuzzer targets of tests/fuzz, one after another.
#
#   scripts/fuzz.sh SECONDS [--merge] [--runs N] [--jobs N] [TARGET...]
#
# Configures and builds the fuzz build (build-fuzz, clang, -DZELD_FUZZ=ON;
# ZELD_FUZZ_BUILD names another folder) and runs every target, or the ones
# named, for SECONDS each (with --runs, at most N executions and at most
# SECONDS). Each run starts from a scratch copy of the target's seed corpus
# (tests/fuzz/corpus/<target>/), so the repository's corpus does not grow;
# --merge adds the inputs of the run that reach new code to it; --jobs runs
# that many targets at the same time (default 1). One line per
# target gives the executions, executions per second and the result; a
# crash, leak, sanitizer report, timeout (10 s for one input) or running out
# of memory (2 GiB) fails the script, and the input that did it is kept in
# build-fuzz/fuzz-artifacts/<target>/, the run's output in
# build-fuzz/fuzz-logs/<target>.log.
# ZELD_WERROR=ON makes compiler warnings errors (the test command sets it);
# ZELD_FUZZ_JOBS sets the compile jobs (default: the processor count).
set -euo pipefail
cd "$(dirname "$0")/.."
src=$PWD

usage() {
    echo "usage: scripts/fuzz.sh SECONDS [--merge] [--runs N] [--jobs N] [TARGET...]" >&2
    exit 2
}
[ $# -ge 1 ] || usage
secs=$1; shift
[[ $secs =~ ^[1-9][0-9]*$ ]] || usage
merge=0
runs=""
par=1
names=()
while [ $# -gt 0 ]; do
    case $1 in
        --merge) merge=1 ;;
        --runs) [ $# -ge 2 ] && [[ $2 =~ ^[1-9][0-9]*$ ]] || usage; runs=$2; shift ;;
        --jobs) [ $# -ge 2 ] && [[ $2 =~ ^[1-9][0-9]*$ ]] || usage; par=$2; shift ;;
        -*) usage ;;
        *) names+=("$1") ;;
    esac
    shift
done

build=${ZELD_FUZZ_BUILD:-$src/build-fuzz}
jobs=${ZELD_FUZZ_JOBS:-$(nproc)}
# clang and its fuzzer runtime are installed with the build's other packages if absent
bash "$src/scripts/install-deps.sh"
cmake -S "$src" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
      -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DZELD_FUZZ=ON -DZELD_TESTS=OFF \
      -DZELD_WERROR="${ZELD_WERROR:-OFF}" >/dev/null
cmake --build "$build" -j "$jobs" --target zeld_fuzz

manifest=$build/fuzz/targets.tsv
declare -A known=()
while IFS=$'\t' read -r name _; do known[$name]=1; done <"$manifest"
for n in "${names[@]}"; do
    [ -n "${known[$n]:-}" ] || { echo "fuzz.sh: no target $n (known: ${!known[*]})" >&2; exit 2; }
done

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
scratch=$(mktemp -d "${TMPDIR:-/tmp}/zeld-fuzz.XXXXXX")
trap 'rm -rf "$scratch"' EXIT
mkdir -p "$build/fuzz-logs"

# Runs one target; its summary line goes to $scratch/<target>.line and, when
# it failed, the word "failed" to $scratch/<target>.failed.
run_one() {
    local name=$1 exe=$2 corpus=$3 max_len=$4 dict=$5
    local work=$scratch/$name art=$build/fuzz-artifacts/$name log=$build/fuzz-logs/$name.log
    mkdir -p "$work" "$art"
    cp -r "$corpus/." "$work/"
    local args=(-max_total_time="$secs" -timeout=10 -rss_limit_mb=2048 -max_len="$max_len"
                -print_final_stats=1 -artifact_prefix="$art/")
    [ -n "$runs" ] && args+=(-runs="$runs")
    [ -n "$dict" ] && args+=(-dict="$dict")
    local start rc=0
    start=$(date +%s)
    # stdin closed: a target must not wait on the terminal; the guard ends a
    # run that libFuzzer's own time limit did not
    timeout -k 10 $((secs * 2 + 120)) "$exe" "${args[@]}" "$work" </dev/null >"$log" 2>&1 || rc=$?
    local wall=$(( $(date +%s) - start ))
    local execs rate result=ok
    execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
    rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log" | tail -1)
    if [ $rc -ne 0 ]; then
        if grep -q "ERROR: libFuzzer: timeout" "$log"; then result=TIMEOUT
        elif grep -q "ERROR: LeakSanitizer" "$log"; then result=LEAK
        elif grep -q "out-of-memory" "$log"; then result=OOM
        elif grep -q "runtime error:" "$log"; then result=UBSAN
        elif grep -q "ERROR: AddressSanitizer" "$log"; then result=ASAN
        elif grep -q "deadly signal" "$log"; then result=CRASH
        elif [ $rc -eq 124 ] || [ $rc -eq 137 ]; then result=HUNG
        else result="FAILED($rc)"
        fi
        echo failed >"$scratch/$name.failed"
    fi
    {
        printf '%-16s %12s execs %10s exec/s %6ss  %s\n' "$name" "${execs:-?}" "${rate:-?}" "$wall" "$result"
        if [ "$result" != ok ]; then
            grep -m1 -E "check failed|^SUMMARY:|ERROR: libFuzzer|runtime error:" "$log" | sed 's/^/    /' || true
            echo "    input kept in $art/, output in $log"
        fi
    } >"$scratch/$name.line"
    if [ "$result" = ok ] && [ $merge = 1 ]; then
        "$exe" -merge=1 -max_len="$max_len" "$corpus" "$work" </dev/null >>"$log" 2>&1
    fi
}

order=()
while IFS=$'\t' read -r name exe corpus max_len dict; do
    if [ ${#names[@]} -gt 0 ]; then
        want=0
        for n in "${names[@]}"; do [ "$n" = "$name" ] && want=1; done
        [ $want = 1 ] || continue
    fi
    order+=("$name")
    if [ "$par" -le 1 ]; then
        run_one "$name" "$exe" "$corpus" "$max_len" "$dict"
        cat "$scratch/$name.line"
    else
        while [ "$(jobs -rp | wc -l)" -ge "$par" ]; do wait -n || true; done
        run_one "$name" "$exe" "$corpus" "$max_len" "$dict" &
    fi
done <"$manifest"
wait
[ "$par" -le 1 ] || for name in "${order[@]}"; do cat "$scratch/$name.line"; done

failed=()
for name in "${order[@]}"; do [ -e "$scratch/$name.failed" ] && failed+=("$name"); done
if [ ${#failed[@]} -gt 0 ]; then
    echo "fuzz.sh: failed: ${failed[*]}" >&2
    exit 1
fi
