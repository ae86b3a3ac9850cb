#!/usr/bin/env bash
# Sets up what is missing, then builds and runs every test twice: in the
# normal build and in the sanitizer build (ASan + UBSan); the programs whose
# tests run several threads run a third time under ThreadSanitizer. Beside the
# thread phase, every fuzz target runs for YV_FUZZ_SECONDS (default 30) in its
# own clang build (scripts/fuzz.sh), where the golden hash of the feature
# records is checked as well. Fails when any test fails or fuzzing finds
# anything. Pass ctest options (for example -L security) to narrow the run;
# a narrowed run leaves fuzzing out, and a label that no test carries is
# refused before anything is built. Ends with one line giving the verdict;
# interrupted (Ctrl-C), it stops everything and exits with status 130.
set -euo pipefail
ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)

# The labels the tests carry: each test program's area, as tests/*/ names it.
labels=$(sed -n 's/^ *yv_test([A-Za-z0-9_]* \([a-z0-9_]*\).*/\1/p' "$ROOT"/tests/*/CMakeLists.txt | sort -u)

refuse() {
    echo "test.sh: $1" >&2
    exit 2
}

# A label option's value must pick at least one label (ctest takes a regular
# expression); a misspelt one would otherwise run nothing and pass.
check_label() {
    local option=$1 value=${2-}
    [ -n "$value" ] || refuse "$option needs a label; the labels are: $(echo $labels)"
    grep -Eq -- "$value" <<<"$labels" ||
        refuse "$option '$value': no test carries such a label; the labels are: $(echo $labels)"
}
args=("$@")
for ((i = 0; i < ${#args[@]}; i++)); do
    case ${args[i]} in
        -L|--label-regex|-LE|--label-exclude) check_label "${args[i]}" "${args[i + 1]-}"; i=$((i + 1)) ;;
        --label-regex=*|--label-exclude=*) check_label "${args[i]%%=*}" "${args[i]#*=}" ;;
    esac
done

failed=()   # the phases that failed, in words
ran=0       # the phases that ran at least one test
fuzz_pid=
fuzz_log=
finish() {
    [ -z "$fuzz_pid" ] || kill -- -"$fuzz_pid" 2>/dev/null || { sleep 1; kill -- -"$fuzz_pid" 2>/dev/null; } || true
    [ -z "$fuzz_log" ] || rm -f "$fuzz_log"
}
trap finish EXIT
interrupted() {
    trap - INT TERM
    echo "test.sh: interrupted; every phase stopped, no verdict" >&2
    exit 130
}
trap interrupted INT TERM

# One phase's tests: says so in words when the options leave nothing to run.
options="$*"
run_tests() {
    local phase=$1 dir=$2
    shift 2
    local total
    total=$(ctest --test-dir "$dir" -N "$@" | sed -n 's/^Total Tests: *//p')
    if [ "${total:-0}" -eq 0 ]; then
        echo "== $phase tests: nothing to run (none of this build's tests matches $options)"
        return
    fi
    echo "== $phase tests"
    ran=$((ran + 1))
    ctest --test-dir "$dir" --output-on-failure -j "$jobs" "$@" || failed+=("$phase tests")
}

"$ROOT/scripts/setup.sh"
jobs=$(nproc)
for kind in normal sanitize; do
    phase=$kind; [ "$kind" = sanitize ] && phase=sanitizer
    echo "== $phase build"
    if ! "$ROOT/scripts/build.sh" "$kind"; then
        failed+=("$phase build")
        continue
    fi
    dir=$ROOT/build; [ "$kind" = sanitize ] && dir=$ROOT/build-sanitize
    ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
        run_tests "$phase" "$dir" "$@"
done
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
fi
echo "== thread build"
if "$ROOT/scripts/build.sh" thread; then
    # Only the programs whose tests run several threads are built there.
    TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 run_tests thread "$ROOT/build-thread" -E '_NOT_BUILT$' "$@"
else
    failed+=("thread build")
fi
if [ -n "$fuzz_pid" ]; then
    echo "== fuzz"
    wait "$fuzz_pid" || failed+=("fuzzing")
    fuzz_pid=
    # All but the build's progress lines: a line per target and the total.
    grep -v '^\[[0-9]*/[0-9]*\] ' "$fuzz_log" || true
fi

if [ ${#failed[@]} -gt 0 ]; then
    failures=$(printf '%s, ' "${failed[@]}")
    echo "test.sh: FAILED: ${failures%, }"
    exit 1
fi
if [ "$ran" -eq 0 ]; then
    echo "test.sh: FAILED: no phase had a test to run with these options: $*"
    exit 1
fi
echo "test.sh: passed (${*:-every test in every build, and the fuzzing})"
