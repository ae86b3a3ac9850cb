#!/usr/bin/env bash
# Checks the archives that make up the enclave (its own parts and the mbed TLS
# it links) for what code inside an enclave cannot do, and lists every finding:
#
# - An instruction that an enclave cannot execute, behind whatever prefixes,
#   in any section the link makes executable, whatever its own flags say:
#   CPUID, GETSEC, RDPMC, RDTSC, RDTSCP, SGDT, SIDT, SLDT, STR, VMCALL and
#   VMFUNC (the processor hands them to the host, which would decide what the
#   enclave sees), IN, INS, OUT and OUTS, LGDT and LIDT, and whatever loads a
#   segment register or leaves for the operating system: far CALL, JMP and
#   RET, IRET, MOV or POP to a segment register, LDS, LES, LFS, LGS, LSS,
#   SYSCALL, SYSENTER, INT n, INT1 and INTO. INT3 is allowed (a debug enclave
#   takes it), and so are AES-NI, PCLMULQDQ and RDRAND. Bytes the
#   disassembler cannot decode are listed too, since the check cannot see
#   what they hold.
# - A section both writable and executable: the code in it can change at
#   run time, after the check has read it.
# - An object whose code the check cannot read: one that is no object of this
#   processor (LLVM bitcode, anything else the disassembler does not know),
#   and one built for link-time optimisation (sections .gnu.lto_*, the
#   __gnu_lto_slim mark, .llvm.lto), which holds the compiler's bytecode that
#   the link turns into code only then. So is an object the check cannot
#   take out of its archive, or whose sections or symbols it cannot list,
#   and a section it cannot disassemble.
# - Bytes under a data symbol in an executable section (a .text.* section
#   holding a constant array): they are disassembled as the processor would
#   run them, and listed besides, since the link puts them with the code.
# - A symbol name with white space or a control character in it, which a
#   listing of names cannot show unambiguously ("getpid T" read as the
#   definition of getpid): it counts as no name the check can use.
# - A symbol the archives take from outside themselves that a trusted runtime
#   does not give (the list is below). The stand-ins that simulate a platform
#   service with the operating system's help are the only objects exempt from
#   this rule; the build names them by their object files (--system-standin),
#   and an archive member is exempt only when it is that object, byte for
#   byte, under a name no other member of its archive has. A namesake built
#   elsewhere is checked like any other object.
#
# Left to review: instructions hidden inside another instruction's bytes and
# reached by a jump into the middle of it (the disassembler reads each byte
# once, as part of the instruction it decodes from the start of a function),
# and bytes that a relocation writes into code (the check reads an object's
# bytes as the compiler left them, before the link fills in what its
# relocations say).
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

# The input sections that GNU ld's default link script (ld --verbose) puts
# into executable output sections, whatever their own flags: .init, .fini,
# .plt, .iplt, .plt.got and .plt.sec, and into .text: .text, .stub, .text.*
# and .gnu.linkonce.t.*. (It lists .gnu.warning there too, but reads such a
# section as the text of a warning and leaves it out of the output.) A
# section flagged executable is code wherever it goes.
code_sections='^\.(init|fini|plt|iplt|plt\.got|plt\.sec|text|stub)$|^\.(text|gnu\.linkonce\.t)\.'

# The tools read copies of the objects, one folder of the check's own for
# each archive, by paths "./file", and the lines of their listings that name
# an object are matched whole against those paths: no archive path or member
# name (spaces, quotes, a leading dash, brackets, colons) can be taken for a
# part of a listing. An object is known by its number N in its archive; the
# names the findings give are kept apart, in member_labels.
work=$(mktemp -d)
case $work in /*) ;; *) work=$PWD/$work ;; esac
trap 'rm -rf -- "$work"' EXIT
declare -A member_labels=() exempt=()

# The path as one that begins with a slash, which no tool takes for an
# option (ar would read "-probe.a" as options, and it takes "--" before the
# archive as a member's name once the archive is given).
full_path() {
    case $1 in
    /*) printf '%s' "$1" ;;
    *) printf '%s/%s' "$PWD" "$1" ;;
    esac
}

# Copies member COUNT (counting those of the same name, of TOTAL) named NAME
# of the archive at the full path ARCHIVE to DESTINATION. A thin archive
# holds only the members' paths, relative to its folder, where the link
# reads them.
copy_member() {
    local archive=$1 thin=$2 name=$3 count=$4 total=$5 destination=$6 scratch="$work/scratch"
    if [ "$thin" = 1 ]; then
        case $name in
        /*) cp -- "$name" "$destination" ;;
        *) cp -- "${archive%/*}/$name" "$destination" ;;
        esac
    elif [ "$total" -eq 1 ]; then
        ar p "$archive" -- "$name" >"$destination" && [ -s "$destination" ]
    else
        rm -rf -- "$scratch"
        mkdir -- "$scratch"
        (cd -- "$scratch" && ar xN "$count" "$archive" -- "$name") &&
            [ -f "$scratch/$name" ] && [ ! -L "$scratch/$name" ] &&
            cp -- "$scratch/$name" "$destination"
    fi
}

# Copies each object of archive number INDEX (or the lone object it is) into
# the folder $work/INDEX, and writes their file names there to
# $work/INDEX.list, one a line in the order "ar t" lists them (an empty line
# for a member it cannot copy, which it lists). When each member has a name
# of its own, one "ar x" takes them all out under their names; otherwise
# member N is copied on its own to N.o. Records each member's name, and
# whether it is one of the stand-ins the build lists: a member is that
# stand-in when its name is the stand-in's and no other member's, and its
# bytes are the stand-in's.
unpack() {
    local index=$1 archive=$2 path names name count=0 standin thin=0 together=1 file
    local -A seen=() total=()
    path=$(full_path "$archive")
    mkdir -- "$work/$index"
    : >"$work/$index.list"
    if names=$(ar t "$path" 2>/dev/null); then
        [ -n "$names" ] || return 0
        while IFS= read -r name; do
            total["x$name"]=$((${total["x$name"]:-0} + 1))
            case $name in
            */* | . | .. | '') together=0 ;;
            esac
            [ "${total["x$name"]}" -eq 1 ] || together=0
        done <<<"$names"
        if [ "$(head -c 7 -- "$path")" = '!<thin>' ]; then
            thin=1 together=0
        elif [ "$together" = 1 ]; then
            (cd -- "$work/$index" && ar x "$path" && chmod -R u+r -- .) 2>/dev/null || true
        fi
    else
        names=${archive##*/}
    fi
    while IFS= read -r name; do
        count=$((count + 1))
        member_labels["$index/$count"]=$name
        seen["x$name"]=$((${seen["x$name"]:-0} + 1))
        file=$count.o
        if [ ${#total[@]} -eq 0 ]; then
            cp -- "$path" "$work/$index/$file"
        elif [ "$together" = 1 ]; then
            file=$name
        else
            copy_member "$path" "$thin" "$name" "${seen["x$name"]}" "${total["x$name"]}" \
                        "$work/$index/$file" 2>/dev/null || rm -f -- "$work/$index/$file"
        fi
        if [ ! -f "$work/$index/$file" ] || [ -L "$work/$index/$file" ]; then
            printf '%s: %s: a member the check cannot take out of the archive\n' "$archive" "$name"
            echo >>"$work/$index.list"
            continue
        fi
        printf '%s\n' "$file" >>"$work/$index.list"
        [ ${#total[@]} -eq 0 ] || [ "${total["x$name"]}" -eq 1 ] || continue
        for standin in "${system_standins[@]}"; do
            if [ "$name" = "${standin##*/}" ] && cmp -s -- "$work/$index/$file" "$standin"; then
                exempt["$index/$count"]=1
            fi
        done
    done <<<"$names"
}

# The paths, as "./file", of the objects in $work/INDEX whose numbers in
# the list are given (every one when none is), one a line.
object_paths() {
    local index=$1 files number
    shift
    mapfile -t files <"$work/$index.list"
    if [ $# -eq 0 ]; then
        set -- $(seq "${#files[@]}")
    fi
    for number in "$@"; do
        [ -z "${files[number - 1]}" ] || printf './%s\n' "${files[number - 1]}"
    done
}

# The objects of archive number INDEX, as readelf -h -t -s -W and then
# readelf -S -W list them (a line "File: ./file" before each when there are
# several). The first prints
# the header with its "Machine:", each section as three lines ("[ n] name",
# then "type address offset size ...", then "[flags in hex]: names"), and
# the symbols ("n: value size type bind visibility section name", the name
# last and whole, a control character in it shown as ^X). It cuts a section
# name at 256 characters; a longer one is taken from the second, where a
# section is "[ n] name type ..." on one line, up to the first space.
#
# Lists ("N<TAB>finding") an object of no known processor, one built for
# link-time optimisation, a section both writable and executable, data under
# a symbol in an executable section, a symbol name with white space or a
# control character, a section name with a control character, and an object
# whose listing does not read as it should.
# Writes "N<TAB>section" for each section to disassemble to $WANTED, and
# "INDEX/N<TAB>symbol" for each symbol an object takes from outside to
# $NEEDS, each symbol one gives to others to $GIVES.
object_findings() {
    local index=$1 paths
    mapfile -t paths < <(object_paths "$index")
    [ ${#paths[@]} -gt 0 ] || return 0
    (
        cd -- "$work/$index"
        readelf -h -t -s -W "${paths[@]}" 2>/dev/null || true
        echo "Section names:"
        readelf -S -W "${paths[@]}" 2>/dev/null || true
    ) | FILES=$(cat -- "$work/$index.list") INDEX=$index CODE_SECTIONS=$code_sections awk '
        function finding(object, text) { printf "%s\t%s\n", object, text }
        # Whether the flags in hex have BIT (1 writable, 4 executable) set.
        function flag(hex, bit,    digit) {
            digit = index("0123456789abcdef", substr(hex, length(hex))) - 1
            return int(digit / bit) % 2
        }
        BEGIN {
            n = split(ENVIRON["FILES"], list, "\n")
            for (i = 1; i <= n; i++)
                if (list[i] != "") { header["File: ./" list[i]] = i; objects[i] = 1; last = i; count++ }
            if (count == 1) object = last # readelf names the object only when it reads several
            readelf_cut = 256 # the length at which readelf -t cuts a section name
            unclear = ", which the check cannot read unambiguously"
        }
        /^File: / { object = ($0 in header) ? header[$0] : ""; state = 0; next }
        /^Section names:$/ { names = 1; next }
        names && /^  \[ *[0-9]+\] / {
            line = $0
            sub(/^  \[ */, "", line)
            section = line; sub(/\].*$/, "", section)
            sub(/^[0-9]+\] /, "", line)
            split(line, field, " ")
            full_name[object, section] = field[1]
            next
        }
        names { next }
        /^  Machine:/ { machine[object] = $0; sub(/^  Machine: +/, "", machine[object]); next }
        /^  Number of section headers:/ {
            expected_sections[object] = $NF # "0 (n)" past 65279
            gsub(/[()]/, "", expected_sections[object])
            next
        }
        /^  \[ *[0-9]+\] / {
            if (state) broken[object] = 1
            name = $0
            sub(/^  \[ */, "", name)
            section = name; sub(/\].*$/, "", section)
            sub(/^[0-9]+\] /, "", name)
            state = 1
            next
        }
        state == 1 {
            state = 0
            if (NF != 8 || $4 !~ /^[0-9a-f]+$/) { broken[object] = 1; next }
            type = $1; size = $4; state = 2
            next
        }
        state == 2 {
            state = 0
            if ($0 !~ /^       \[[0-9a-f]+\]:/) { broken[object] = 1; next }
            flags = $1; gsub(/[^0-9a-f]/, "", flags)
            sections[object]++
            key = object SUBSEP section
            short_name[key] = name
            writable[key] = flag(flags, 1)
            flagged[key] = flag(flags, 4)
            has_bytes[key] = type != "NOBITS" && size !~ /^0+$/
            if (name ~ /^\.(gnu\.lto|llvm\.lto$)/) bytecode[object] = 1
            next
        }
        /^Symbol table .* contains [0-9]+ entr/ { expected_symbols[object] += $(NF - 1); next }
        /^ +[0-9]+: / {
            if (!match($0, /^ *[0-9]+: [0-9a-f]+ +[0-9a-fx]+ [^ ]+ +[^ ]+ +[^ ]+ +[^ ]+ /)) {
                broken[object] = 1
                next
            }
            symbols[object]++
            count = ++symbol_count[object]
            symbol_name[object, count] = substr($0, RLENGTH + 1)
            if (symbol_name[object, count] == "__gnu_lto_slim") bytecode[object] = 1
            split(substr($0, 1, RLENGTH), field, " ")
            symbol_kind[object, count] = field[4]
            symbol_binding[object, count] = field[5]
            symbol_section[object, count] = field[7]
            next
        }
        END {
            for (object in objects) check(object)
        }
        function check(object,    key, section, name, i, symbol, kind, binding, where) {
            if (!(object in machine)) {
                finding(object, ": no object of this processor, nothing to disassemble")
                return
            }
            if (machine[object] !~ /^(Advanced Micro Devices X86-64|Intel 80386)$/) {
                finding(object, ": an object for " machine[object] ", nothing to disassemble")
                return
            }
            if (object in bytecode) {
                finding(object, ": bytecode for link-time optimisation, no machine code to check")
                return
            }
            if ((object in broken) || sections[object] != expected_sections[object] ||
                symbols[object] != expected_symbols[object]) {
                finding(object, ": a listing of its sections or symbols the check cannot read")
                return
            }
            for (section = 0; section < sections[object]; section++) {
                key = object SUBSEP section
                name = short_name[key]
                if (name ~ /\^/) {
                    finding(object, ": a section name with a control character" unclear ": " name)
                    continue
                }
                # Past the cut, the name from the other listing, which ends it at a space: one
                # that is not the real name shows as a section that was not disassembled.
                if (length(name) >= readelf_cut && index(full_name[key], name) == 1) name = full_name[key]
                if (!flagged[key] && name !~ ENVIRON["CODE_SECTIONS"]) continue
                executable[key] = name
                if (writable[key]) finding(object, ": section " name " is both writable and executable")
                if (has_bytes[key]) print object "\t" name >> ENVIRON["WANTED"]
            }
            for (i = 1; i <= symbol_count[object]; i++) {
                symbol = symbol_name[object, i]; kind = symbol_kind[object, i]
                binding = symbol_binding[object, i]; where = symbol_section[object, i]
                if (binding !~ /^(LOCAL|GLOBAL|WEAK|UNIQUE)$/ || where !~ /^([0-9]+|UND|ABS|COM)$/) {
                    finding(object, ": a listing of its sections or symbols the check cannot read")
                    return
                }
                if (kind ~ /^(FILE|SECTION)$/) continue
                if (symbol ~ /[ \t^]/) {
                    finding(object, " <" symbol ">: a name with white space or a control character" unclear)
                    continue
                }
                if (kind ~ /^(OBJECT|TLS|COMMON)$/ && ((object, where) in executable))
                    finding(object, " <" symbol ">: data in the executable section " executable[object, where])
                if (where == "UND" && binding != "LOCAL" && symbol != "")
                    print ENVIRON["INDEX"] "/" object "\t" symbol >> ENVIRON["NEEDS"]
                else if (where != "UND" && binding != "LOCAL")
                    print symbol >> ENVIRON["GIVES"]
            }
        }'
}

# objdump prints "./file: file format ...", "Disassembly of section name:" and
# then "  offset:<TAB>prefixes mnemonic operands   # comment" under "address
# <symbol>:". The prefixes and the mnemonic are bare words; an operand never
# holds a space and carries %, $, ( or *, an address is hex digits and a name
# stands in <>. So each word is matched whole against the forbidden
# mnemonics: the mnemonic is found behind any prefix, known or not, and no
# operand or name (a function in_range, a register) can match.
# Every section in $WANTED is disassembled (-D: whatever its flags, and the
# bytes under a data symbol as the processor would read them), and runs of
# zero bytes are decoded too (-z) rather than skipped. Lists ("N<TAB>
# finding") each forbidden instruction, and each wanted section that does
# not show in the listing.
instruction_findings() {
    local index=$1 paths options=() section listing
    [ -s "$WANTED" ] || return 0
    mapfile -t paths < <(object_paths "$index" $(cut -f1 -- "$WANTED" | sort -un))
    while IFS= read -r section; do
        options+=("--section=$section")
    done < <(cut -f2- -- "$WANTED" | sort -u)
    listing=$(cd -- "$work/$index" &&
              objdump -D -z --no-show-raw-insn "${options[@]}" "${paths[@]}" 2>/dev/null) || true
    FORBIDDEN=$forbidden FILES=$(cat -- "$work/$index.list") awk '
        BEGIN {
            forbidden = ENVIRON["FORBIDDEN"]
            n = split(ENVIRON["FILES"], list, "\n")
            for (i = 1; i <= n; i++) if (list[i] != "") format["./" list[i]] = i
        }
        FILENAME != "-" { wanted[$0] = 1; next }
        /:[ \t]+file format [^ \t]+$/ {
            line = $0
            sub(/:[ \t]+file format [^ \t]+$/, "", line)
            object = (line in format) ? format[line] : ""
            key = ""
            next
        }
        /^Disassembly of section .*:$/ {
            section = substr($0, 24); sub(/:$/, "", section)
            key = object "\t" section
            shown[key] = 1
            next
        }
        /^[0-9a-f]+ <.*>:$/ { symbol = substr($0, index($0, "<")); sub(/:$/, "", symbol); next }
        /^ *[0-9a-f]+:\t/ && (key in wanted) {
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
            if (hit) printf "%s\t %s: %s\n", object, symbol, text
        }
        END {
            for (key in wanted)
                if (!(key in shown)) {
                    split(key, part, "\t")
                    printf "%s\t: section %s not disassembled, the check cannot see its code\n",
                           part[1], part[2]
                }
        }' "$WANTED" - <<<"$listing"
}

# Every undefined symbol an object takes that no archive defines and a
# trusted runtime does not give, unless the object is a stand-in the build
# lists, as "INDEX/N<TAB>symbol". Symbols are demangled, one per line,
# through c++filt.
symbol_findings() {
    local needs
    needs=$(EXEMPT=$(printf '%s\n' "${!exempt[@]}") awk -F'\t' '
        BEGIN { n = split(ENVIRON["EXEMPT"], list, "\n"); for (i = 1; i <= n; i++) exempt[list[i]] = 1 }
        FILENAME == ENVIRON["GIVES"] { given[$0] = 1; next }
        !($2 in given) && !($1 in exempt)' "$GIVES" "$NEEDS" | sort -u)
    [ -n "$needs" ] || return 0
    paste <(cut -f1 <<<"$needs") <(cut -f2 <<<"$needs" | c++filt) |
        RUNTIME_SYMBOLS=$runtime_symbols awk -F'\t' '
        BEGIN {
            allowed = ENVIRON["RUNTIME_SYMBOLS"]
            gsub(/\n/, "|", allowed)
            allowed = "^(" allowed ")$"
        }
        $2 !~ allowed'
}

# Prints the findings "N<TAB>text" of archive number INDEX, named ARCHIVE, as
# "ARCHIVE: member text", and adds their number to the variable COUNTER.
report() {
    local index=$1 archive=$2 counter=$3 findings=$4 object text
    [ -n "$findings" ] || return 0
    while IFS=$'\t' read -r object text; do
        printf '%s: %s%s\n' "$archive" "${member_labels["$index/$object"]}" "$text"
        printf -v "$counter" '%d' $((${!counter} + 1))
    done <<<"$findings"
}

instructions=0
unreadable=0
symbols=0
export NEEDS="$work/needs" GIVES="$work/gives" WANTED="$work/wanted"
: >"$NEEDS"
: >"$GIVES"
index=0
for archive in "$@"; do
    index=$((index + 1))
    : >"$WANTED"
    unpack "$index" "$archive" >"$work/unpacked"
    if [ -s "$work/unpacked" ]; then
        cat -- "$work/unpacked"
        unreadable=$((unreadable + $(wc -l <"$work/unpacked")))
    fi
    report "$index" "$archive" unreadable "$(object_findings "$index")"
    findings=$(instruction_findings "$index")
    report "$index" "$archive" unreadable "$(grep $'^[0-9]*\t: section ' <<<"$findings" || true)"
    report "$index" "$archive" instructions "$(grep -v $'^[0-9]*\t: section ' <<<"$findings" || true)"
done
taken=$(symbol_findings)
index=0
for archive in "$@"; do
    index=$((index + 1))
    report "$index" "$archive" symbols \
           "$(sed -n "s|^$index/\([0-9]*\)\t\(.*\)$|\1\t: takes \2 from outside the trusted runtime|p" <<<"$taken")"
done
echo "$instructions forbidden instructions, $unreadable objects, sections or symbols the check cannot read" \
     "as code and $symbols symbols from outside the trusted runtime in $# archives"
[ "$instructions" -eq 0 ] && [ "$unreadable" -eq 0 ] && [ "$symbols" -eq 0 ]
