#!/usr/bin/env bash
# Disassembles the given archives (the enclave's own parts and the mbed TLS it
# links) and lists every instruction that an enclave cannot execute: CPUID,
# RDTSC and RDTSCP fault inside an enclave (the trusted runtime answers them
# only through the host, which then decides what the enclave sees), and
# SYSCALL, SYSENTER and INT n would leave it for the operating system.
# Prints one line per finding and a closing count; fails when anything is
# found or an archive cannot be read.
#
#   scripts/check_enclave_code.sh ARCHIVE...
set -euo pipefail
if [ $# -eq 0 ]; then
    echo "usage: scripts/check_enclave_code.sh ARCHIVE..." >&2
    exit 2
fi

# objdump prints "  offset:<TAB>mnemonic operands"; INT n is "int $0x..",
# which leaves out INT3, the debugger's breakpoint (a debug enclave takes it).
forbidden='^(cpuid|rdtscp?|syscall|sysenter)$'
found=0
for archive in "$@"; do
    if [ ! -r "$archive" ]; then
        echo "check_enclave_code: cannot read $archive" >&2
        exit 2
    fi
    listing=$(objdump -d --no-show-raw-insn "$archive") || {
        echo "check_enclave_code: objdump failed on $archive" >&2
        exit 2
    }
    hits=$(awk -v archive="$archive" -v forbidden="$forbidden" '
        /^[^ \t].*:[ \t]+file format/ { object = $1; sub(/:$/, "", object) }
        /^[0-9a-f]+ <.*>:$/ { symbol = $2; sub(/:$/, "", symbol) }
        /^ *[0-9a-f]+:\t/ {
            split($0, field, "\t")
            split(field[2], word, " ")
            if (word[1] ~ forbidden || (word[1] == "int" && word[2] ~ /^\$/))
                printf "%s: %s %s: %s\n", archive, object, symbol, field[2]
        }' <<<"$listing")
    if [ -n "$hits" ]; then
        echo "$hits"
        found=$((found + $(wc -l <<<"$hits")))
    fi
done
echo "$found forbidden instructions in $# archives"
[ "$found" -eq 0 ]
