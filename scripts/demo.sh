#!/usr/bin/env bash
# Sets up what is missing, builds, and runs the main job: the simulated host
# enrols a synthetic finger through the enclave, verifies it and a different
# finger, and says what happened.
#
# The demonstration works in build/demo/ alone: its own state folder
# (build/demo/state), the pictures of every capture (build/demo/pictures) and
# the files of the image-dump exchange (build/demo/dumps). That folder is
# cleared at the start of every run, after the build; nothing else is
# removed. The demonstration marks the templates it stores in its state
# folder (by their content, whatever their names), each before it is
# stored, so that a run killed at any moment leaves nothing unmarked; should
# the folder hold any other template, a finger enrolled by hand or a
# template changed since, the run stops before clearing anything and says
# so. The check and the clearing happen under the state folder's lock, the
# one yv-demo holds while it uses the folder, so that no finger can be
# enrolled there between the two.
set -euo pipefail
# The repository is the one that holds this script's own file (a link to
# it followed), wherever the script was started from.
SELF=$(readlink -f -- "${BASH_SOURCE[0]}")
ROOT=${SELF%/scripts/*}
DEMO=$ROOT/build/demo
STATE=$DEMO/state
# The SHA-256 of every template the demonstration stored in its state
# folder, written by yv-demo's demo command.
MARK=$STATE/demo-templates.sha256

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

# The state folder's lock, taken as yv-demo takes it (the folder and the
# lock file are made when missing, for their owner alone). A path of the
# wrong kind is named, not waited on.
if [ -e "$STATE" ] && [ ! -d "$STATE" ]; then
    echo "demo: build/demo/state is not a folder; it should be the demonstration's state folder: move it away" >&2
    exit 1
fi
if [ -e "$STATE/lock" ] && [ ! -f "$STATE/lock" ]; then
    echo "demo: build/demo/state/lock is not a file; it should be the state folder's lock: move it away" >&2
    exit 1
fi
mkdir -p "$DEMO"
(umask 077 && mkdir -p "$STATE" && : >>"$STATE/lock")
take_lock() {
    exec {lock}<"$STATE/lock"
    flock --nonblock "$lock"
}
if ! take_lock; then
    echo "demo: a yv-demo run is using build/demo/state (it holds its lock): try again when it has finished" >&2
    exit 1
fi

# A template is the demonstration's own when the mark holds its content as
# the demonstration left it; any other is a person's own, whatever its name.
others=()
for template in "$STATE"/templates/*.tpl; do
    [ -e "$template" ] || continue
    name=$(basename "$template" .tpl)
    sum=$(cd "$STATE" && sha256sum "templates/$name.tpl") || sum=unreadable
    grep -Fqsx -- "$sum" "$MARK" || others+=("$name")
done
if [ ${#others[@]} -gt 0 ]; then
    echo "demo: build/demo/state holds templates the demonstration did not leave there" >&2
    if [ -e "$MARK" ]; then
        echo "demo: (${others[*]}): fingers enrolled, or verified, there by hand. build/demo/ is" >&2
    else
        # No mark at all: by hand, or by a demonstration older than the mark,
        # which cannot be told apart.
        echo "demo: (${others[*]}) and no mark of its own: fingers enrolled there by hand, or" >&2
        echo "demo: by a demonstration older than the mark. build/demo/ is" >&2
    fi
    echo "demo: cleared at every run: move that folder elsewhere first" >&2
    echo "demo: (mv build/demo/state build/my-demo-state), then run again" >&2
    exit 1
fi

# Everything but the lock, which stays held until the folder is clear, and
# the mark, removed last: a run killed while clearing leaves every template
# still there marked.
find "$DEMO" -mindepth 1 -maxdepth 1 ! -name state -exec rm -rf {} +
find "$STATE" -mindepth 1 -maxdepth 1 ! -name lock ! -name "$(basename "$MARK")" -exec rm -rf {} +
rm -f "$MARK"
exec {lock}<&-

# Ctrl-C or a kill of the whole group reaches yv-demo too, which ends its
# run between two writes (a closed terminal ends it at once; what it stored
# is marked either way); the script waits for it, then ends with the
# shell's status for the signal, 128 + its number.
for signal in HUP INT TERM; do
    trap "exit $((128 + $(kill -l "$signal")))" "$signal"
done

echo
"$ROOT/build/tools/demo/yv-demo" --state "$DEMO/state" --pictures "$DEMO/pictures" --dump-files "$DEMO/dumps" demo
echo
echo "The demonstration's files are in build/demo/, cleared at every run of scripts/demo.sh:"
echo "  state/     the host's state folder"
echo "  pictures/  every captured image, enlarged, and a contact sheet with every touch"
echo "  dumps/     the image-dump exchange and records, for build/tools/dump/yv-dump (see the README)"
echo "Enrol fingers of your own in a state folder of yours (--state; ./yv-demo-state without it):"
echo "  build/tools/demo/yv-demo --state build/my-state enroll alice --finger 3"
echo "  build/tools/demo/yv-demo --help"
