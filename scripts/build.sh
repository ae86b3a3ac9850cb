#!/usr/bin/env bash
# Configures and builds one build tree: `normal` (build/), `sanitize`
# (build-sanitize/, AddressSanitizer and UndefinedBehaviorSanitizer) or
# `thread` (build-thread/, ThreadSanitizer; only the programs whose tests run
# several threads).
set -euo pipefail
ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
kind=${1:-normal}
case "$kind" in
    normal)   dir=$ROOT/build;          sanitize=none;    targets=() ;;
    sanitize) dir=$ROOT/build-sanitize; sanitize=address; targets=() ;;
    thread)   dir=$ROOT/build-thread;   sanitize=thread;  targets=(--target yv_thread_tests) ;;
    *) echo "usage: scripts/build.sh [normal|sanitize|thread]" >&2; exit 2 ;;
esac
cmake -S "$ROOT" -B "$dir" -G Ninja -DYV_SANITIZE=$sanitize >/dev/null
cmake --build "$dir" "${targets[@]}"
