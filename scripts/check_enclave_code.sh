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
# - An object whose code the check cannot read: one that is no object of this
#   processor (LLVM bitcode, anything else the disassembler does not know),
#   and one built for link-time optimisation (sections .gnu.lto_*, the
#   __gnu_lto_slim mark, .llvm.lto), which holds the compiler's bytecode that
#   the link turns into code only then.
# - Bytes under a data symbol in an executable section (a .text.* section
#   holding a constant array): the disassembler shows them as data, but the
#   link puts them with the code, where they run.
# - A symbol the archives take from outside themselves that a trusted runtime
#   does not give (the list is below). The stand-ins that simulate a platform
#   service with the operating system's help are the only objects exempt from
#   this rule; the build names them by their object files (--system-standin),
#   and an archive member is exempt only when it is that object, byte for
#   byte, under a name no other member of its archive has. A namesake built
#   elsewhere is checked like any other object.
#
# Left to review: instructions hidden inside another instruction's bytes and
# reached by a jump into the middle of it. The disassembler reads each byte
# once, as part of the instruction it decodes from the start of a function.
#
# Prints one line per finding and a closing count; fails when anything is
# found or an archive cannot be read.
#
#   scripts/check_enclave_code.sh [--system-standin OBJECT]... ARCHIVE...
set -euo pipefail
usage="usage: scripts/check_enclave_code.sh [--system-standin OBJECT]... ARCHIVE..."
system_standins=()
while [ $# -gt 0 ] && [ "$1" = --system-standin ]; do
    if [ $# -lt 2 ]; then
        echo "$usage" >&2
        exit 2
    fi
    system_standins+=("$2")
    shift 2
done
if [ $# -eq 0 ]; then
    echo "$usage" >&2
    exit 2
fi

# Mnemonics as objdump spells them (AT&T syntax, with or without a size
# suffix). INT n is "int $n" and is matched apart, so that "int3" passes.
forbidden='^(cpuid|getsec|rdpmc|rdtscp?|vmcall|vmfunc'
forbidden+='|[sl][gi]dt[wlq]?|sldt[wlq]?|str[wlq]?'
forbidden+='|ins?[bwld]?|outs?[bwld]?'
forbidden+='|lcall[wlq]?|ljmp[wlq]?|lret[wlq]?|iret[wldq]?|l[defgs]s[wlq]?'
forbidden+='|syscall|sysenter|int1|icebp|into)$'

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

for archive in "$@" "${system_standins[@]}"; do
    if [ ! -r "$archive" ]; then
        echo "check_enclave_code: cannot read $archive" >&2
        exit 2
    fi
done

# Each member of an archive, one a line ("ar t"); a file that is no archive
# is one object of its own.
is_archive() {
    ar t "$1" >/dev/null 2>&1
}
members() {
    ar t "$1" 2>/dev/null || basename "$1"
}

# readelf -h -S -s -W prints, for each member of an archive, "File:
# archive(member)" (nothing for a lone object), the header with its
# "Machine:", the sections ("[ n] name type address offset size entry flags
# link info align", the flags empty for some) and the symbols ("n: value
# size type bind visibility section name"). A member it cannot read shows
# its "File:" line and no header. Lists every member of no known processor,
# every one built for link-time optimisation and every data symbol in an
# executable section.
unreadable_and_data_findings() {
    local archive=$1 listing lone=1
    is_archive "$archive" && lone=0
    listing=$(readelf -h -S -s -W "$archive" 2>/dev/null) || true
    MEMBERS=$(members "$archive") awk -v archive="$archive" -v lone="$lone" '
        function close_object() {
            if (object == "") return
            if (machine == "")
                printf "%s: %s: no object of this processor, nothing to disassemble\n", archive, object
            else if (machine !~ /^(Advanced Micro Devices X86-64|Intel 80386)$/)
                printf "%s: %s: an object for %s, nothing to disassemble\n", archive, object, machine
            else if (bytecode)
                printf "%s: %s: bytecode for link-time optimisation, no machine code to check\n", archive, object
            seen[object]++
        }
        function open_object(name) {
            close_object()
            object = name; machine = ""; bytecode = 0
            split("", executable)
        }
        BEGIN {
            n = split(ENVIRON["MEMBERS"], list, "\n")
            for (i = 1; i <= n; i++) if (list[i] != "") wanted[list[i]]++
            if (lone) open_object(list[1])
        }
        /^File: / {
            name = substr($0, length("File: " archive "(") + 1)
            sub(/\)$/, "", name)
            open_object(name)
        }
        /^  Machine:/ { machine = $0; sub(/^  Machine: +/, "", machine) }
        /^  \[ *[0-9]+\] / {
            line = $0
            sub(/^  \[ */, "", line)
            index_ = line; sub(/\].*$/, "", index_)
            sub(/^[0-9]+\] +/, "", line)
            count = split(line, field, " ")
            if (field[1] ~ /^\.(gnu\.lto|llvm\.lto$)/) bytecode = 1
            if (count == 10 && field[7] ~ /X/) executable[index_] = field[1]
        }
        /^ +[0-9]+: [0-9a-f]+ / {
            if ($NF == "__gnu_lto_slim") bytecode = 1
            if ($4 ~ /^(OBJECT|TLS|COMMON)$/ && ($7 in executable))
                printf "%s: %s <%s>: data in the executable section %s\n", archive, object, $NF, executable[$7]
        }
        END {
            close_object()
            for (name in wanted)
                if (seen[name] < wanted[name])
                    printf "%s: %s: no object of this processor, nothing to disassemble\n", archive, name
        }' <<<"$listing"
}

# The labels under which nm names the stand-ins the build lists: a member of
# an archive is exempt when its name is the object's and no other member's,
# and its bytes are the object's.
standin_labels() {
    local archive standin name list
    for archive in "$@"; do
        list=$(members "$archive")
        for standin in "${system_standins[@]}"; do
            name=$(basename "$standin")
            [ "$(grep -cxF -- "$name" <<<"$list")" -eq 1 ] || continue
            if is_archive "$archive"; then
                cmp -s <(ar p "$archive" "$name") "$standin" && echo "$archive[$name]"
            else
                cmp -s "$archive" "$standin" && echo "$archive"
            fi
        done
    done
}

# objdump prints "  offset:<TAB>prefixes mnemonic operands   # comment". The
# prefixes and the mnemonic are bare words; an operand never holds a space
# and carries %, $, ( or *, an address is hex digits and a name stands in <>.
# So each word is matched whole against the forbidden mnemonics: the
# mnemonic is found behind any prefix, known or not, and no operand or name
# (a function in_range, a register) can match.
# Runs of zero bytes are decoded too (-z), as the processor would, rather
# than skipped. An archive holding an object objdump does not know makes it
# fail after listing the others: that object is a finding of its own above.
instruction_findings() {
    local archive=$1 unreadable=$2 listing
    listing=$(objdump -d -z --no-show-raw-insn "$archive") || [ "$unreadable" -gt 0 ] || {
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
    table=$(STANDINS=$(standin_labels "$@") awk '
        BEGIN { n = split(ENVIRON["STANDINS"], list, "\n"); for (i = 1; i <= n; i++) standin[list[i]] = 1 }
        {
            place = $1
            sub(/:$/, "", place)
            if ($3 ~ /^[Uwv]$/) needs[place "\t" $2] = 1
            else if ($3 ~ /^[ABCDGRSTVWiu]$/) defined[$2] = 1
        }
        END {
            for (need in needs) {
                split(need, part, "\t")
                if (!(part[2] in defined) && !(part[1] in standin)) print need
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
unreadable=0
for archive in "$@"; do
    hits=$(unreadable_and_data_findings "$archive")
    if [ -n "$hits" ]; then
        echo "$hits"
        unreadable=$((unreadable + $(wc -l <<<"$hits")))
    fi
    hits=$(instruction_findings "$archive" "$(grep -c 'nothing to disassemble' <<<"$hits")")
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
echo "$instructions forbidden instructions, $unreadable objects or data symbols the check cannot read as code" \
     "and $symbols symbols from outside the trusted runtime in $# archives"
[ "$instructions" -eq 0 ] && [ "$unreadable" -eq 0 ] && [ "$symbols" -eq 0 ]
