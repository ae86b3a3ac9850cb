#!/usr/bin/env bash
# Sets up what is missing, builds, and runs the main job: the simulated host
# enrols a synthetic finger through the enclave, verifies it and a different
# finger, and says what happened.
#
# The demonstration works in build/demo/ alone: its own state folder
# (build/demo/state), the pictures of every capture (build/demo/pictures) and
# the files of the image-dump exchange (build/demo/dumps). That folder is
# cleared at the start of every run; nothing else is removed. Should its
# state folder hold fingers enrolled by hand, the run stops before clearing
# anything and says so.
set -euo pipefail
ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
DEMO=$ROOT/build/demo

# The demonstration enrols finger-1 alone; any other template there is a
# person's own.
others=()
for template in "$DEMO"/state/templates/*.tpl; do
    [ -e "$template" ] || continue
    name=$(basename "$template" .tpl)
    [ "$name" = finger-1 ] || others+=("$name")
done
if [ ${#others[@]} -gt 0 ]; then
    echo "demo: build/demo/state holds fingers enrolled by hand (${others[*]}), and build/demo/ is cleared" >&2
    echo "demo: at every run: move that folder elsewhere first (mv build/demo/state my-state), then run again" >&2
    exit 1
fi
"$ROOT/scripts/setup.sh"

echo "Building (the first run builds everything, which takes a few minutes; later runs only what changed)"
if [ -t 1 ]; then
    # On a terminal the build shows its progress on one line.
    "$ROOT/scripts/build.sh" normal
else
    log=$(mktemp)
    trap 'rm -f "$log"' EXIT
    "$ROOT/scripts/build.sh" normal >"$log" 2>&1 || { cat "$log" >&2; exit 1; }
fi

rm -rf "$DEMO"

echo
"$ROOT/build/tools/demo/yv-demo" --state "$DEMO/state" --pictures "$DEMO/pictures" --dump-files "$DEMO/dumps" demo
echo
echo "The demonstration's files are in build/demo/, cleared at every run of scripts/demo.sh:"
echo "  state/     the host's state folder"
echo "  pictures/  every captured image, enlarged, and contact-sheet.png with every touch"
echo "  dumps/     the image-dump exchange and records, for build/tools/dump/yv-dump (see the README)"
echo "Enrol fingers of your own in a state folder of yours (./yv-demo-state unless --state says otherwise):"
echo "  build/tools/demo/yv-demo enroll alice --finger 3"
echo "  build/tools/demo/yv-demo --help"
