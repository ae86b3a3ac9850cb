#!/usr/bin/env bash
# Builds the libFuzzer targets of fuzz/ (clang, AddressSanitizer and
# UndefinedBehaviorSanitizer) in build-fuzz/, writes each target's seed
# corpus with the project's own code, replays the inputs of past findings
# kept in fuzz/regressions/<target>/, and runs each target for a number of
# seconds (default 30) on its seeds, YV_FUZZ_JOBS targets (default 4) at a
# time. Prints one line per target and a closing passed/failed line; fails
# on any finding, whose input is left in build-fuzz/fuzz/findings/. The
# arguments are checked before anything is built; SECONDS is decimal (010
# is ten). Interrupted (Ctrl-C or a TERM signal), it stops the build or
# every target, says which targets were interrupted, and ends with its
# closing line, exiting with status 130.
#
#   scripts/fuzz.sh [SECONDS] [TARGET...]
set -euo pipefail
# The repository is the one that holds this script's own file (a link to
# it followed), wherever the script was started from.
SELF=$(readlink -f -- "${BASH_SOURCE[0]}")
ROOT=${SELF%/scripts/*}

ALL_TARGETS=(fuzz_ecall_boundary fuzz_sealed_blob fuzz_algorithm_records fuzz_dump_exchange
             fuzz_bridge_replies fuzz_named_data fuzz_trace_format)
MAX_SECONDS=86400
# libFuzzer's exit status when a TERM or INT signal ended its run.
LIBFUZZER_INTERRUPTED=72

usage() {
    echo "usage: scripts/fuzz.sh [SECONDS] [TARGET...]"
    echo "  SECONDS  how long each target runs, 1 to $MAX_SECONDS (default 30)"
    echo "  TARGET   the targets to run (default all):"
    printf '%s\n' "${ALL_TARGETS[@]}" | xargs -n 3 | sed 's/^/           /'
}

refuse() {
    echo "fuzz.sh: $1" >&2
    usage >&2
    exit 2
}

is_target() {
    local known
    for known in "${ALL_TARGETS[@]}"; do [ "$1" = "$known" ] && return 0; done
    return 1
}

# A decimal number's value, leading zeros and all (010 is ten, as in every
# program here; bash arithmetic alone would read it as octal). Fails on
# anything but digits and on more digits than a seconds count can have.
decimal() {
    local digits=$1
    [[ $digits =~ ^[0-9]+$ ]] || return 1
    digits=${digits#"${digits%%[!0]*}"}
    [ ${#digits} -le ${#MAX_SECONDS} ] || return 1
    echo $((10#${digits:-0}))
}

seconds=30
if [ $# -gt 0 ]; then
    case $1 in
        -h|--help) usage; exit 0 ;;
        [0-9]*)
            seconds=$(decimal "$1") && [ "$seconds" -ge 1 ] && [ "$seconds" -le "$MAX_SECONDS" ] ||
                refuse "SECONDS: '$1' is not a whole number from 1 to $MAX_SECONDS"
            shift ;;
        *) is_target "$1" || refuse "'$1' is neither a number of seconds (1 to $MAX_SECONDS) nor a fuzz target" ;;
    esac
fi
# Each target once, in the order first named: a target's runs share its
# work folder, so one named twice must not run twice at once.
targets=()
declare -A named=()
for target in "$@"; do
    is_target "$target" || refuse "unknown target '$target'"
    [ -n "${named[$target]+yes}" ] || targets+=("$target")
    named[$target]=yes
done
[ ${#targets[@]} -gt 0 ] || targets=("${ALL_TARGETS[@]}")

dir=${YV_FUZZ_BUILD_DIR:-$ROOT/build-fuzz}
# A relative folder is taken as the current one's, so that a name with a
# leading dash never reads as an option.
[[ $dir == /* ]] || dir=$PWD/$dir

# The build and each target's run are process groups of their own, so that
# an interruption can end each whole (ninja and its compilers, the shell and
# its fuzzer), wherever the signal came from. Until the targets run, there
# is no target to report on.
workers=()
targets_started=
stop() {
    trap - INT TERM
    local pid
    for pid in "${workers[@]}"; do kill -TERM -- -"$pid" 2>/dev/null || true; done
    # Without the shell's notice of each job the signal ended.
    wait 2>/dev/null || true
    if [ -z "$targets_started" ]; then
        echo "fuzz: interrupted during the set-up or the build; no verdict"
        exit 130
    fi
    local target state
    for target in "${targets[@]}"; do
        state=$(cat "$dir/fuzz/corpus/$target/result" 2>/dev/null || true)
        [ -n "$state" ] || echo "$target: interrupted"
    done
    echo "fuzz: interrupted; no verdict"
    exit 130
}
trap stop INT TERM

# The set-up and the configuration run in the foreground, where Ctrl-C
# reaches them as well; the build runs as a job of its own, which stop()
# ends, so that a TERM signal to this script alone also stops it at once.
"$ROOT/scripts/setup.sh"
cmake -S "$ROOT" -B "$dir" -G Ninja -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
    -DYV_SANITIZE=address -DYV_FUZZ=ON >/dev/null
set -m
cmake --build "$dir" --target yv_fuzz_targets &
workers=($!)
wait "$!"
workers=()

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
findings=$dir/fuzz/findings
mkdir -p "$findings"

# One target: its seeds, its past findings, then the fuzzing run. Prints
# one line and leaves "passed", "failed" or "interrupted" in its work
# folder.
run_target() {
    local target=$1 bin=$dir/fuzz/$1 work=$dir/fuzz/corpus/$1
    local regressions=$ROOT/fuzz/regressions/$1 log runs status=0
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
    "$bin" -max_total_time="$seconds" -timeout=30 -rss_limit_mb=4096 -print_final_stats=1 \
        -artifact_prefix="$findings/$target-" "$work/found" "$work/seeds" >"$log" 2>&1 || status=$?
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")
    if [ "$status" -eq 0 ]; then
        echo "$target: ${runs:-?} executions, no finding"
        echo passed >"$work/result"
    elif [ "$status" -eq "$LIBFUZZER_INTERRUPTED" ] && grep -q 'libFuzzer: run interrupted' "$log"; then
        echo "$target: interrupted after ${runs:-?} executions, no finding"
        echo interrupted >"$work/result"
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
    rm -f "$dir/fuzz/corpus/$target/result"
done
targets_started=yes
for target in "${targets[@]}"; do
    if [ "$running" -ge "$jobs" ]; then
        wait -n || true
        running=$((running - 1))
    fi
    run_target "$target" &
    workers+=($!)
    running=$((running + 1))
done
wait

passed=0
failed=0
interrupted=0
for target in "${targets[@]}"; do
    case $(cat "$dir/fuzz/corpus/$target/result" 2>/dev/null || true) in
        passed) passed=$((passed + 1)) ;;
        interrupted) interrupted=$((interrupted + 1)) ;;
        *) failed=$((failed + 1)) ;;
    esac
done
if [ "$interrupted" -gt 0 ]; then
    echo "fuzz: $passed passed, $failed failed, $interrupted interrupted"
    exit 130
fi
echo "fuzz: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
