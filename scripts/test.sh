#!/usr/bin/env bash
# Sets up what is missing, then builds and runs every test twice: in the
# normal build and in the sanitizer build (ASan + UBSan); the programs whose
# tests run several threads run a third time under ThreadSanitizer. Beside the
# thread phase, every fuzz target runs for YV_FUZZ_SECONDS (default 30) in its
# own clang build (scripts/fuzz.sh), where the golden hash of the feature
# records is checked as well. Fails when any test fails or fuzzing finds
# anything. Pass ctest options (for example -L security) to narrow the run;
# a narrowed run leaves fuzzing out.
set -euo pipefail
ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
"$ROOT/scripts/setup.sh"
jobs=$(nproc)
status=0
for kind in normal sanitize; do
    echo "== $kind build"
    "$ROOT/scripts/build.sh" "$kind"
    dir=$ROOT/build; [ "$kind" = sanitize ] && dir=$ROOT/build-sanitize
    echo "== $kind tests"
    ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
        ctest --test-dir "$dir" --output-on-failure -j "$jobs" "$@" || status=1
done
fuzz_pid=
if [ $# -eq 0 ]; then
    echo "== fuzz (beside the thread phase)"
    fuzz_log=$(mktemp)
    # A session of its own, so that an early exit here ends every fuzzer too.
    # The fuzz build is a clang build: the feature records' golden hash is
    # checked there too, since the algorithm's output must not depend on
    # the compiler.
    setsid bash -c '"$1/scripts/fuzz.sh" "$2" && dir=${YV_FUZZ_BUILD_DIR:-$1/build-fuzz} &&
        cmake --build "$dir" --target algorithm_tests >/dev/null &&
        "$dir/tests/algorithm/algorithm_tests" --gtest_filter="Extraction.GoldenHash*" --gtest_brief=1 &&
        echo "clang: the feature records golden hash holds"' _ "$ROOT" "${YV_FUZZ_SECONDS:-30}" \
        >"$fuzz_log" 2>&1 &
    fuzz_pid=$!
    trap '[ -z "$fuzz_pid" ] || kill -- -"$fuzz_pid" 2>/dev/null ||
          { sleep 1; kill -- -"$fuzz_pid" 2>/dev/null; } || true' EXIT
fi
echo "== thread build"
"$ROOT/scripts/build.sh" thread
echo "== thread tests"
# Only the programs whose tests run several threads are built there.
TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 ctest --test-dir "$ROOT/build-thread" \
    --output-on-failure -j "$jobs" -E '_NOT_BUILT$' "$@" || status=1
if [ -n "$fuzz_pid" ]; then
    echo "== fuzz"
    wait "$fuzz_pid" || status=1
    fuzz_pid=
    # All but the build's progress lines: a line per target and the total.
    grep -v '^\[[0-9]*/[0-9]*\] ' "$fuzz_log" || true
    rm -f "$fuzz_log"
fi
exit $status
