#!/usr/bin/env bash
# Builds the libFuzzer targets of fuzz/ (clang, AddressSanitizer and
# UndefinedBehaviorSanitizer) in build-fuzz/, writes each target's seed
# corpus with the project's own code, replays the inputs of past findings
# kept in fuzz/regressions/<target>/, and runs each target for a number of
# seconds (default 30) on its seeds, YV_FUZZ_JOBS targets (default 4) at a
# time. Prints one line per target and a closing passed/failed line; fails
# on any finding, whose input is left in build-fuzz/fuzz/findings/.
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

# One target: its seeds, its past findings, then the fuzzing run. Prints
# one line and leaves "passed" or "failed" in its work folder.
run_target() {
    local target=$1 bin=$dir/fuzz/$1 work=$dir/fuzz/corpus/$1
    local regressions=$ROOT/fuzz/regressions/$1 log runs
    rm -rf "$work"
    mkdir -p "$work/seeds" "$work/found"
    if ! YV_FUZZ_SEED_DIR=$work/seeds "$bin" >"$work/seeds.log" 2>&1; then
        echo "$target: the seeds could not be made (see $work/seeds.log)"
        echo failed >"$work/result"
        return
    fi
    if [ -d "$regressions" ] && [ -n "$(ls -A "$regressions")" ]; then
        if ! "$bin" -timeout=60 "$regressions"/* >"$work/regressions.log" 2>&1; then
            echo "$target: a past finding is back (see $work/regressions.log)"
            echo failed >"$work/result"
            return
        fi
    fi
    log=$work/fuzz.log
    if "$bin" -max_total_time="$seconds" -timeout=30 -rss_limit_mb=4096 -print_final_stats=1 \
            -artifact_prefix="$findings/$target-" "$work/found" "$work/seeds" >"$log" 2>&1; then
        runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")
        echo "$target: ${runs:-?} executions, no finding"
        echo passed >"$work/result"
    else
        # One write, so that the lines of targets ending together do not mix.
        printf '%s\n%s\n' "$target: FINDING (log: $log)" \
            "$(grep -E '^(==[0-9]+==ERROR|SUMMARY|fuzz target)' "$log" | head -5 || true)"
        echo failed >"$work/result"
    fi
}

# Targets run side by side, at most YV_FUZZ_JOBS at a time (default 4).
jobs=${YV_FUZZ_JOBS:-4}
running=0
for target in "${targets[@]}"; do
    if [ "$running" -ge "$jobs" ]; then
        wait -n || true
        running=$((running - 1))
    fi
    run_target "$target" &
    running=$((running + 1))
done
wait

passed=0
failed=0
for target in "${targets[@]}"; do
    if [ "$(cat "$dir/fuzz/corpus/$target/result" 2>/dev/null)" = passed ]; then
        passed=$((passed + 1))
    else
        failed=$((failed + 1))
    fi
done
echo "fuzz: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
