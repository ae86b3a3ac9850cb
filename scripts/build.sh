#!/usr/bin/env bash
# Configures and builds one build tree: `normal` (build/), `sanitize`
# (build-sanitize/, AddressSanitizer and UndefinedBehaviorSanitizer) or
# `thread` (build-thread/, ThreadSanitizer; only the programs whose tests run
# several threads) or `unoptimised` (build-unoptimised/, without
# optimisation; only the programs whose tests look for what the code leaves
# behind in memory, where such a build leaves the most).
set -euo pipefail
# The repository is the one that holds this script's own file (a link to
# it followed), wherever the script was started from.
SELF=$(readlink -f -- "${BASH_SOURCE[0]}")
ROOT=${SELF%/scripts/*}
# CMake cannot build under a path with a double quote or a backslash (see
# scripts/setup.sh).
case $ROOT in
    *[\"\\]*)
        echo "build: cannot build under $ROOT: CMake takes no path with a double quote or a backslash; move it to a path without them" >&2
        exit 1 ;;
esac
# Ninja (1.11) cannot read the compiler's lists of the headers each file
# includes where their paths hold an apostrophe: such a build always
# rebuilds everything, which is said rather than left to puzzle over.
case $ROOT in
    *\'*)
        echo "build: note: ninja cannot read which headers each file includes under a path with an apostrophe, as $ROOT has, so every build rebuilds everything; under a path without one, a build rebuilds only what changed" >&2 ;;
esac
kind=${1:-normal}
case "$kind" in
    normal)      dir=$ROOT/build;             sanitize=none;    type=RelWithDebInfo; targets=() ;;
    sanitize)    dir=$ROOT/build-sanitize;    sanitize=address; type=RelWithDebInfo; targets=() ;;
    thread)      dir=$ROOT/build-thread;      sanitize=thread;  type=RelWithDebInfo; targets=(--target yv_thread_tests) ;;
    unoptimised) dir=$ROOT/build-unoptimised; sanitize=none;    type=Debug;          targets=(--target yv_unoptimised_tests) ;;
    *) echo "usage: scripts/build.sh [normal|sanitize|thread|unoptimised]" >&2; exit 2 ;;
esac
cmake -S "$ROOT" -B "$dir" -G Ninja -DYV_SANITIZE=$sanitize -DCMAKE_BUILD_TYPE=$type >/dev/null
cmake --build "$dir" "${targets[@]}"
