#!/usr/bin/env bash
# Runs the check of the enclave's code over the probe archive. Passes only
# when the check fails and lists exactly the findings of the expected file:
# every one of them (each forbidden instruction, prefixed forms included, and
# each symbol from outside the trusted runtime) and nothing of the probes
# that an enclave may hold. Runs of spaces count as one. The options after
# the expected file go to the check.
#
#   tests/scripts/check_probe.sh CHECK PROBE_ARCHIVE EXPECTED_FILE [CHECK_OPTION]...
set -uo pipefail
check=$1 archive=$2 expected=$3
shift 3

output=$("$check" "$@" "$archive")
status=$?
echo "$output"
if [ "$status" -ne 1 ]; then
    echo "check_probe: the check answered $status, not 1 (findings listed)" >&2
    exit 1
fi
found=$(PREFIX="$archive: " awk '
            BEGIN { prefix = ENVIRON["PREFIX"] }
            index($0, prefix) == 1 { print substr($0, length(prefix) + 1) }' <<<"$output" |
            tr -s ' ' | sort)
wanted=$(grep -v -e '^#' -e '^$' "$expected" | tr -s ' ' | sort)
if [ "$found" != "$wanted" ]; then
    echo "check_probe: the findings differ from $expected (< expected only, > found only):" >&2
    diff <(echo "$wanted") <(echo "$found") >&2
    exit 1
fi
echo "check_probe: every expected finding listed, nothing else"
