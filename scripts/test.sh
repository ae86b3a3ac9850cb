#!/usr/bin/env bash
# Sets up what is missing, then builds and runs every test twice: in the
# normal build and in the sanitizer build (ASan + UBSan); the programs whose
# tests run several threads run a third time under ThreadSanitizer. Fails when any test
# fails. Pass ctest options (for example -L security) to narrow the run.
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
echo "== thread build"
"$ROOT/scripts/build.sh" thread
echo "== thread tests"
# Only the programs whose tests run several threads are built there.
TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 ctest --test-dir "$ROOT/build-thread" \
    --output-on-failure -j "$jobs" -E '_NOT_BUILT$' "$@" || status=1
exit $status
