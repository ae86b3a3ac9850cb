#!/usr/bin/env bash
# Configures and builds one build tree: `normal` (build/) or `sanitize`
# (build-sanitize/, AddressSanitizer and UndefinedBehaviorSanitizer).
set -euo pipefail
ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
kind=${1:-normal}
case "$kind" in
    normal)   dir=$ROOT/build;          flags=(-DYV_SANITIZE=OFF) ;;
    sanitize) dir=$ROOT/build-sanitize; flags=(-DYV_SANITIZE=ON) ;;
    *) echo "usage: scripts/build.sh [normal|sanitize]" >&2; exit 2 ;;
esac
cmake -S "$ROOT" -B "$dir" -G Ninja "${flags[@]}" >/dev/null
cmake --build "$dir"
