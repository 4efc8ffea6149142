#!/usr/bin/env bash
# Checks a linked EXAM.COM before anyone runs it: the code holds only instructions the board's
# 386 has, the file fits a .COM's segment, and execution starts at offset 0x100.
# Usage: check-com.sh ELF COM
set -euo pipefail

if [ $# -ne 2 ]; then
    echo "usage: $0 ELF COM" >&2
    exit 2
fi
elf=$1
com=$2
for f in "$elf" "$com"; do
    if [ ! -f "$f" ]; then
        echo "check-com: $f: no such file" >&2
        exit 2
    fi
done

# A .COM is loaded at offset 0x100 of one 64 KiB segment.
max_size=65280
size=$(stat -c %s "$com")
echo "check-com: $com is $size bytes"
if [ "$size" -gt "$max_size" ]; then
    echo "check-com: $com is $size bytes, more than the $max_size a .COM can hold" >&2
    exit 1
fi

start=$(nm "$elf" | awk '$3 == "_start" { print $1 }')
if [ "$start" != "00000100" ]; then
    echo "check-com: _start is at ${start:-nowhere}, not at 0x100 where a .COM begins" >&2
    exit 1
fi

# Disassemble every code section as real-mode code and list each instruction newer than the
# 386: 486 (bswap, cmpxchg, xadd, invd, wbinvd, invlpg), Pentium and later (cpuid, rdtsc,
# rdmsr, wrmsr, cmpxchg8b, rsm, cmov, fcmov, fcomi, sysenter, ud2, multi-byte nop, endbr),
# and anything that touches MMX or SSE registers.
listing=$(objdump -d -M i8086 --no-show-raw-insn "$elf")
newer='^(bswap|cmpxchg.*|xadd|invd|wbinvd|invlpg|cpuid|rdtscp?|rdmsr|wrmsr|rdpmc|rsm|cmov.*|fcmov.*|f(u)?comip?|sysenter|sysexit|syscall|sysret.*|ud[0-2]|nop[wl]|endbr(32|64)|emms|femms|[lsm]fence|pause|prefetch.*|clflush.*|fxsave.*|fxrstor.*|ldmxcsr|stmxcsr|movnti|popcnt|lzcnt|tzcnt|movbe|crc32.*)$'
bad=$(printf '%s\n' "$listing" | awk -F'\t' -v newer="$newer" '
    /^[0-9a-f]+ <.*>:$/ { func = $0; sub(/^[0-9a-f]+ /, "", func) }
    NF >= 2 && $1 ~ /^ *[0-9a-f]+:$/ {
        insn = $2
        n = split(insn, word, / +/)
        # Skip prefixes to reach the mnemonic.
        i = 1
        while (i < n && word[i] ~ /^(rep[a-z]*|lock|data(16|32)|addr(16|32)|[c-gs]s)$/) i++
        mnemonic = word[i]
        if (mnemonic ~ newer || mnemonic == "(bad)" || insn ~ /%x?mm[0-9]|%[yz]mm[0-9]/) {
            addr = $1; gsub(/[ :]/, "", addr)
            printf "  0x%s %s  %s\n", addr, func, insn
        }
    }')
if [ -n "$bad" ]; then
    echo "check-com: $elf holds instructions the 386 does not have (or cannot be decoded):" >&2
    printf '%s\n' "$bad" >&2
    exit 1
fi
echo "check-com: only 386 instructions; _start at 0x100"
