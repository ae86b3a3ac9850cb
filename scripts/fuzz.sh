#!/usr/bin/env bash
# Builds the libFuzzer targets of fuzz/ (clang, AddressSanitizer and
# UndefinedBehaviorSanitizer) in build-fuzz/, writes each target's seed
# corpus with the project's own code, replays the inputs of past findings
# kept in fuzz/regressions/<target>/, and runs each target for a number of
# seconds (default 30) on its seeds. Fails on any finding; its input is
# left in build-fuzz/fuzz/findings/.
#
#   scripts/fuzz.sh [seconds] [target ...]
set -euo pipefail
ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
seconds=${1:-30}
shift || true
"$ROOT/scripts/setup.sh"

dir=${YV_FUZZ_BUILD_DIR:-$ROOT/build-fuzz}
cmake -S "$ROOT" -B "$dir" -G Ninja -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
    -DYV_SANITIZE=address -DYV_FUZZ=ON >/dev/null
cmake --build "$dir" --target yv_fuzz_targets

targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
    targets=(fuzz_ecall_boundary fuzz_sealed_blob fuzz_algorithm_records fuzz_dump_exchange
             fuzz_bridge_replies fuzz_named_data fuzz_trace_format)
fi

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
findings=$dir/fuzz/findings
mkdir -p "$findings"
status=0
passed=0
failed=0
for target in "${targets[@]}"; do
    bin=$dir/fuzz/$target
    work=$dir/fuzz/corpus/$target
    rm -rf "$work"
    mkdir -p "$work/seeds" "$work/found"
    YV_FUZZ_SEED_DIR=$work/seeds "$bin" >/dev/null
    regressions=$ROOT/fuzz/regressions/$target
    if [ -d "$regressions" ] && [ -n "$(ls -A "$regressions")" ]; then
        if ! "$bin" -timeout=60 "$regressions"/* >"$work/regressions.log" 2>&1; then
            echo "$target: a past finding is back (see $work/regressions.log)"
            status=1
            failed=$((failed + 1))
            continue
        fi
    fi
    log=$work/fuzz.log
    if "$bin" -max_total_time="$seconds" -timeout=30 -rss_limit_mb=4096 -print_final_stats=1 \
            -artifact_prefix="$findings/$target-" "$work/found" "$work/seeds" >"$log" 2>&1; then
        runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")
        echo "$target: ${runs:-?} executions, no finding"
        passed=$((passed + 1))
    else
        echo "$target: FINDING (log: $log)"
        grep -E '^(==[0-9]+==ERROR|SUMMARY|fuzz target)' "$log" | head -5 || true
        status=1
        failed=$((failed + 1))
    fi
done
echo "fuzz: $passed passed, $failed failed"
exit $status
