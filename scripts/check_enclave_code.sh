#!/usr/bin/env bash
# Checks the archives that make up the enclave (its own parts and the mbed TLS
# it links) for what code inside an enclave cannot do, and lists every finding:
#
# - An instruction that an enclave cannot execute, behind whatever prefixes:
#   CPUID, GETSEC, RDPMC, RDTSC, RDTSCP, SGDT, SIDT, SLDT, STR, VMCALL and
#   VMFUNC (the processor hands them to the host, which would decide what the
#   enclave sees), IN, INS, OUT and OUTS, LGDT and LIDT, and whatever loads a
#   segment register or leaves for the operating system: far CALL, JMP and
#   RET, IRET, MOV or POP to a segment register, LDS, LES, LFS, LGS, LSS,
#   SYSCALL, SYSENTER, INT n, INT1 and INTO. INT3 is allowed (a debug enclave
#   takes it), and so are AES-NI, PCLMULQDQ and RDRAND. Bytes the
#   disassembler cannot decode are listed too, since the check cannot see
#   what they hold.
# - A symbol the archives take from outside themselves that a trusted runtime
#   does not give (the list is below). The stand-ins that simulate a platform
#   service with the operating system's help, named below, are the only
#   objects exempt from this rule.
#
# Prints one line per finding and a closing count; fails when anything is
# found or an archive cannot be read.
#
#   scripts/check_enclave_code.sh ARCHIVE...
set -euo pipefail
if [ $# -eq 0 ]; then
    echo "usage: scripts/check_enclave_code.sh ARCHIVE..." >&2
    exit 2
fi

# Mnemonics as objdump spells them (AT&T syntax, with or without a size
# suffix). INT n is "int $n" and is matched apart, so that "int3" passes.
forbidden='^(cpuid|getsec|rdpmc|rdtscp?|vmcall|vmfunc'
forbidden+='|[sl][gi]dt[wlq]?|sldt[wlq]?|str[wlq]?'
forbidden+='|ins?[bwld]?|outs?[bwld]?'
forbidden+='|lcall[wlq]?|ljmp[wlq]?|lret[wlq]?|iret[wldq]?|l[defgs]s[wlq]?'
forbidden+='|syscall|sysenter|int1|icebp|into)$'

# The stand-ins that simulate a platform service with the operating system's
# help: the host's memory (a window mapped from the system), the thread
# primitives (the system's condition variables) and the call boundary
# (thread-local state, once-only start-up). The random source (RDRAND) and
# the processor's key need nothing of the system and are checked in full.
system_standins='standin_host_memory.cpp standin_threads.cpp standin_runtime.cpp'

# What a trusted runtime gives the enclave, as extended regular expressions
# matched against the whole demangled name.
runtime_symbols=$(grep -v '^#' <<'EOF'
# the C memory, string and formatting functions
mem(chr|cmp|cpy|move|set)
str(chr|cmp|len|ncmp|nlen|rchr|str|tol|toul)
v?snprintf
# the heap
malloc|calloc|realloc|free
# the square root of the C mathematics library
sqrt
# operator new and delete, and the tag of new(std::nothrow)
operator (new|delete)(\[\])?\(.*\)
std::nothrow
# the C++ exception helpers, and the type information that catching and
# virtual classes refer to
__cxa_(allocate_exception|free_exception|throw|rethrow|begin_catch|end_catch|get_exception_ptr)
__cxa_(call_unexpected|pure_virtual|deleted_virtual|bad_cast|bad_typeid)
_Unwind_Resume|__gxx_personality_v0
std::terminate\(\)
std::__throw_[a-z_]+\(.*\)
vtable for __cxxabiv1::__(class|si_class|vmi_class)_type_info
# objects with static storage: initialised once under a guard, destroyed at exit
__cxa_guard_(acquire|release|abort)
__cxa_atexit|__dso_handle
# the runtime's mutex, as std::mutex calls it
pthread_mutex_(lock|trylock|unlock)
# the compiler's and the linker's own: 128-bit division, the offset table
__(u?div|u?mod)ti3
_GLOBAL_OFFSET_TABLE_
EOF
)

for archive in "$@"; do
    if [ ! -r "$archive" ]; then
        echo "check_enclave_code: cannot read $archive" >&2
        exit 2
    fi
done

# objdump prints "  offset:<TAB>prefixes mnemonic operands   # comment". The
# prefixes and the mnemonic are bare words; an operand never holds a space
# and carries %, $, ( or *, an address is hex digits and a name stands in <>.
# So each word is matched whole against the forbidden mnemonics: the
# mnemonic is found behind any prefix, known or not, and no operand or name
# (a function in_range, a register) can match.
instruction_findings() {
    local archive=$1 listing
    listing=$(objdump -d --no-show-raw-insn "$archive") || {
        echo "check_enclave_code: objdump failed on $archive" >&2
        exit 2
    }
    awk -v archive="$archive" -v forbidden="$forbidden" '
        /^[^ \t].*:[ \t]+file format/ { object = $1; sub(/:$/, "", object) }
        /^[0-9a-f]+ <.*>:$/ { symbol = $2; sub(/:$/, "", symbol) }
        /^ *[0-9a-f]+:\t/ {
            text = $0
            sub(/^ *[0-9a-f]+:\t/, "", text)
            sub(/[ \t]+$/, "", text)
            n = split(text, word, " ")
            hit = text ~ /\(bad\)/ # bytes it cannot decode: it cannot see what they hold
            for (i = 1; i <= n && !hit; i++) {
                operands = i < n ? word[i + 1] : ""
                target = operands
                sub(/.*,/, "", target)
                hit = word[i] ~ forbidden ||
                      (word[i] == "int" && operands ~ /^\$/) ||
                      (word[i] ~ /^(mov|pop)[wlq]?$/ && target ~ /^%[c-gs]s$/)
            }
            if (hit) printf "%s: %s %s: %s\n", archive, object, symbol, text
        }' <<<"$listing"
}

# nm -P -A prints "archive[object]: symbol type value size". The undefined
# (U) and weak undefined (w, v) are what an object takes; a definition that
# another object can take is global (an upper-case type, u or i), while a
# lower-case one is local to its object. Symbols are demangled for the list
# of what the runtime gives, one per line through c++filt.
symbol_findings() {
    local table
    table=$(nm -P -A "$@" 2>/dev/null) || {
        echo "check_enclave_code: nm failed" >&2
        exit 2
    }
    table=$(awk -v exempt="$system_standins" '
        BEGIN { split(exempt, list, " "); for (i in list) standin[list[i] ".o"] = 1 }
        {
            place = $1
            sub(/:$/, "", place)
            if ($3 ~ /^[Uwv]$/) needs[place "\t" $2] = 1
            else if ($3 ~ /^[ABCDGRSTVWiu]$/) defined[$2] = 1
        }
        END {
            for (need in needs) {
                split(need, part, "\t")
                object = part[1]
                sub(/^.*\[/, "", object)
                sub(/\]$/, "", object)
                if (!(part[2] in defined) && !(object in standin)) print need
            }
        }' <<<"$table" | sort -u)
    [ -n "$table" ] || return 0
    paste <(cut -f1 <<<"$table") <(cut -f2 <<<"$table" | c++filt) |
        RUNTIME_SYMBOLS=$runtime_symbols awk -F'\t' '
        BEGIN {
            allowed = ENVIRON["RUNTIME_SYMBOLS"]
            gsub(/\n/, "|", allowed)
            allowed = "^(" allowed ")$"
        }
        $2 !~ allowed {
            archive = $1
            object = $1
            sub(/\[.*$/, "", archive)
            sub(/^.*\[/, "", object)
            sub(/\]$/, "", object)
            printf "%s: %s: takes %s from outside the trusted runtime\n", archive, object, $2
        }'
}

instructions=0
for archive in "$@"; do
    hits=$(instruction_findings "$archive")
    if [ -n "$hits" ]; then
        echo "$hits"
        instructions=$((instructions + $(wc -l <<<"$hits")))
    fi
done
symbols=0
hits=$(symbol_findings "$@")
if [ -n "$hits" ]; then
    echo "$hits"
    symbols=$(wc -l <<<"$hits")
fi
echo "$instructions forbidden instructions and $symbols symbols from outside the trusted runtime in $# archives"
[ "$instructions" -eq 0 ] && [ "$symbols" -eq 0 ]
