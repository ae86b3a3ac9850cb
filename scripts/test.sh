#!/usr/bin/env bash
# Sets up what is missing, then builds and runs every test twice: in the
# normal build and in the sanitizer build (ASan + UBSan); the programs whose
# tests run several threads run a third time under ThreadSanitizer, and those
# whose tests look for what the code leaves behind in memory (keys in the dead
# stack) once more unoptimised, where every temporary keeps a frame of its
# own. Beside the thread and unoptimised phases, every fuzz target runs for
# YV_FUZZ_SECONDS (default 30) in its own clang build (scripts/fuzz.sh), where
# the golden hash of the feature records is checked as well. Fails when any
# test fails or fuzzing finds anything. Ends with one line giving the verdict;
# interrupted (Ctrl-C), it stops everything and exits with status 130.
#
# It takes the options usage() lists and nothing else: the ctest options
# that narrow the run (-L security runs one area; a narrowed run leaves
# fuzzing out, and a label that no test carries is refused before anything
# is built), and -j N, which limits the build steps, tests and fuzz targets
# that run at a time (by default CMAKE_BUILD_PARALLEL_LEVEL, which every
# build here honours). Anything else is refused with status 2 and the list
# of what it takes, before anything is set up.
set -euo pipefail
# The repository is the one that holds this script's own file (a link to
# it followed), wherever the script was started from.
SELF=$(readlink -f -- "${BASH_SOURCE[0]}")
ROOT=${SELF%/scripts/*}

# The labels the tests of every phase carry, as tests/*/CMakeLists.txt gives
# them: each test program's area (yv_test's second word), "unoptimised" on
# the programs marked UNOPTIMISED (cmake/YvProject.cmake adds it beside the
# area) and each label set_tests_properties gives (a list: ';' between).
test_labels() {
    local code
    code=$(sed 's/#.*//' "$ROOT"/tests/*/CMakeLists.txt)
    {
        sed -n 's/^ *yv_test([A-Za-z0-9_]* \([a-z0-9_]*\).*/\1/p' <<<"$code"
        if grep -Eq '(^|[[:space:](])UNOPTIMISED([[:space:])]|$)' <<<"$code"; then echo unoptimised; fi
        sed -n 's/.*[[:space:]]LABELS[[:space:]]*"\{0,1\}\([A-Za-z0-9_;]*\).*/\1/p' <<<"$code" | tr ';' '\n'
    } | grep -v '^$' | sort -u
}
labels=$(test_labels)
label_list=$(echo $labels)  # on one line, for the messages
MAX_JOBS=1024
# Fuzz targets that run side by side unless -j or YV_FUZZ_JOBS says fewer.
FUZZ_JOBS=4

usage() {
    cat <<EOF
usage: scripts/test.sh [OPTION...]
  -L, --label-regex REGEX     only the tests with a label REGEX matches
  -LE, --label-exclude REGEX  leave out the tests with a label REGEX matches
  -R, --tests-regex REGEX     only the tests whose name REGEX matches
  -E, --exclude-regex REGEX   leave out the tests whose name REGEX matches
  -j, --parallel N            at most N build steps, N tests and N fuzz
                              targets at a time, N from 1 to $MAX_JOBS (default:
                              CMAKE_BUILD_PARALLEL_LEVEL, else every processor)
  -h, --help                  this list, and nothing else done
A long option also takes its value after '=' (--label-regex=security); each
option is given once at most. Any option but -j narrows the run to the
tests it picks in each build, without the fuzzing. The labels:
  $label_list
EOF
}

refuse() {
    echo "test.sh: $1" >&2
    usage >&2
    exit 2
}

# A label option's value must pick at least one label (ctest takes a regular
# expression); a misspelt one would otherwise run nothing and pass.
check_label() {
    local option=$1 value=$2
    grep -Eq -- "$value" <<<"$labels" ||
        refuse "$option '$value': no test carries such a label; the labels are: $label_list"
}

# A number of jobs: decimal, leading zeros allowed (010 is ten, as in every
# program here; bash arithmetic alone would read it as octal).
jobs_value() {
    local option=$1 value=$2 digits
    digits=${value#"${value%%[!0]*}"}
    [[ $value =~ ^[0-9]+$ ]] && [ ${#digits} -le ${#MAX_JOBS} ] &&
        [ $((10#${digits:-0})) -ge 1 ] && [ $((10#${digits:-0})) -le "$MAX_JOBS" ] ||
        refuse "$option '$value' is not a whole number from 1 to $MAX_JOBS"
    echo $((10#$digits))
}

# The options, each kept under its short name with its value.
declare -A given=()
while [ $# -gt 0 ]; do
    arg=$1
    shift
    case $arg in
        -h|--help) usage; exit 0 ;;
        --*=*) name=${arg%%=*}; value=${arg#*=}; inline=yes ;;
        -*) name=$arg; value=; inline= ;;
        *) refuse "unexpected argument '$arg'" ;;
    esac
    case $name in
        -L|--label-regex) option=-L; needs="a label; the labels are: $label_list" ;;
        -LE|--label-exclude) option=-LE; needs="a label; the labels are: $label_list" ;;
        -R|--tests-regex) option=-R; needs="a regular expression" ;;
        -E|--exclude-regex) option=-E; needs="a regular expression" ;;
        -j|--parallel) option=-j; needs="a number" ;;
        *) refuse "unknown option '$arg'" ;;
    esac
    if [ -z "$inline" ]; then
        [ $# -gt 0 ] || refuse "$name needs $needs"
        value=$1
        shift
    fi
    [ -z "${given[$option]+yes}" ] || refuse "$name is given twice"
    [ -n "$value" ] || refuse "$name needs $needs"
    case $option in
        -L|-LE) check_label "$name" "$value" ;;
        -j) value=$(jobs_value "$name" "$value") || exit 2 ;;
    esac
    given[$option]=$value
done

# The options that narrow the run, as ctest takes them. The thread build
# also leaves out the tests of the programs it does not build.
narrowing=()
for option in -L -LE -R; do
    [ -z "${given[$option]+yes}" ] || narrowing+=("$option" "${given[$option]}")
done
thread_narrowing=("${narrowing[@]}" -E "_NOT_BUILT\$${given[-E]+|(${given[-E]})}")
[ -z "${given[-E]+yes}" ] || narrowing+=(-E "${given[-E]}")

# At most this many build steps, tests and fuzz targets at a time: the
# builds (scripts/build.sh, scripts/fuzz.sh) take it from the environment.
if [ -n "${given[-j]+yes}" ]; then
    jobs=${given[-j]}
elif [ -n "${CMAKE_BUILD_PARALLEL_LEVEL-}" ]; then
    jobs=$(jobs_value CMAKE_BUILD_PARALLEL_LEVEL "$CMAKE_BUILD_PARALLEL_LEVEL") || exit 2
else
    jobs=$(nproc)
fi
export CMAKE_BUILD_PARALLEL_LEVEL=$jobs
# The fuzz targets: YV_FUZZ_JOBS (default FUZZ_JOBS), at most the jobs.
fuzz_jobs=${YV_FUZZ_JOBS:-$FUZZ_JOBS}
[ "$jobs" -ge "$fuzz_jobs" ] 2>/dev/null || fuzz_jobs=$jobs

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
options=${narrowing[*]-}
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
for kind in normal sanitize; do
    phase=$kind; [ "$kind" = sanitize ] && phase=sanitizer
    echo "== $phase build"
    if ! "$ROOT/scripts/build.sh" "$kind"; then
        failed+=("$phase build")
        continue
    fi
    dir=$ROOT/build; [ "$kind" = sanitize ] && dir=$ROOT/build-sanitize
    ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
        run_tests "$phase" "$dir" "${narrowing[@]}"
done
if [ ${#narrowing[@]} -eq 0 ]; then
    echo "== fuzz (beside the thread phase)"
    fuzz_log=$(mktemp)
    # A session of its own, so that an early exit here ends every fuzzer too.
    # The fuzz build is a clang build: the feature records' golden hash is
    # checked there too, since the algorithm's output must not depend on
    # the compiler.
    YV_FUZZ_JOBS=$fuzz_jobs setsid bash -c '"$1/scripts/fuzz.sh" "$2" && dir=${YV_FUZZ_BUILD_DIR:-$1/build-fuzz} &&
        cmake --build "$dir" --target algorithm_tests >/dev/null &&
        "$dir/tests/algorithm/algorithm_tests" --gtest_filter="Extraction.GoldenHash*" --gtest_brief=1 &&
        echo "clang: the feature records golden hash holds"' _ "$ROOT" "${YV_FUZZ_SECONDS:-30}" \
        >"$fuzz_log" 2>&1 &
    fuzz_pid=$!
fi
echo "== thread build"
if "$ROOT/scripts/build.sh" thread; then
    # Only the programs whose tests run several threads are built there.
    TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 run_tests thread "$ROOT/build-thread" "${thread_narrowing[@]}"
else
    failed+=("thread build")
fi
echo "== unoptimised build"
if "$ROOT/scripts/build.sh" unoptimised; then
    # Only the programs that look for what the code leaves behind are built
    # there, and only their tests carry the label (beside their area's).
    run_tests unoptimised "$ROOT/build-unoptimised" "${narrowing[@]}" -L '^unoptimised$'
else
    failed+=("unoptimised build")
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
    echo "test.sh: FAILED: no phase had a test to run with these options: $options"
    exit 1
fi
echo "test.sh: passed (${options:-every test in every build, and the fuzzing})"
