#!/usr/bin/env bash
# Sets up what is missing, builds, and runs the main job: the simulated host
# enrols a synthetic finger through the enclave, verifies it and a different
# finger, and says what happened. The host's state folder and the pictures of
# every capture go to build/demo/ (started afresh on every run).
set -euo pipefail
ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
"$ROOT/scripts/setup.sh"
"$ROOT/scripts/build.sh" normal >/dev/null
rm -rf "$ROOT/build/demo"
echo
"$ROOT/build/tools/demo/yv-demo" --state "$ROOT/build/demo/state" --pictures "$ROOT/build/demo/pictures" demo
echo
echo "The host's state folder is build/demo/state; the captured images are in build/demo/pictures."
echo "Try more: build/tools/demo/yv-demo --state build/demo/state --help"
