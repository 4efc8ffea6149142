#!/bin/bash
# What the user gives, at sizes that once took minutes: each case is one exboard run, to be
# timed from outside (for instance with /usr/bin/time -v), before and after a change.
#
#   benchmarks/linear_inputs.sh BUILD_DIR CASE
#
#   bomb     a scenario with eight levels of nine YAML aliases each (refused at its line)
#   million  a scenario of a million steps, 15 MB (refused by its size)
#   regex    a wait-serial for /(a|b)*c/ over 2,000 bytes typed into echo.com and echoed
#   alloc    alloc_many.com: ~34,800 blocks, then 20,000 calls of INT 21h 48h that fail
#   holes    alloc_holes.com: the same blocks, every other one freed, then the 20,000 calls
#   trashed  alloc_trashed.com: the same blocks, the 30,000th's MCB overwritten, the calls
#
# The inputs are made in a scratch folder, removed at the end. exboard's own exit status is
# this script's.
set -euo pipefail
build=${1:?usage: linear_inputs.sh BUILD_DIR CASE}
case_=${2:?usage: linear_inputs.sh BUILD_DIR CASE}
here=$(cd "$(dirname "$0")" && pwd)
exboard=$build/exboard
[ -x "$exboard" ] || { echo "linear_inputs.sh: no $exboard (build first)" >&2; exit 2; }
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT

case $case_ in
bomb)
    {
        echo "version: 1"
        echo "steps:"
        echo "  - &a0 {delay: 1ms}"
        for i in 1 2 3 4 5 6 7 8; do
            printf '  - &a%d [' "$i"
            for j in 1 2 3 4 5 6 7 8 9; do printf '*a%d%s' $((i - 1)) "$([ $j -lt 9 ] && echo ', ')"; done
            echo "]"
        done
    } > "$dir/bomb.yaml"
    "$exboard" --scenario "$dir/bomb.yaml" "$build/dos/echo.com" || [ $? -eq 2 ]
    ;;
million)
    { echo "version: 1"; echo "steps:"; awk 'BEGIN { for (i = 0; i < 1000000; i++) print "  - delay: 1ms" }'; } > "$dir/million.yaml"
    "$exboard" --scenario "$dir/million.yaml" "$build/dos/echo.com" || [ $? -eq 2 ]
    ;;
regex)
    text=$(printf 'ab%.0s' $(seq 1000))
    cat > "$dir/regex.yaml" <<YAML
version: 1
steps:
  - write-serial: '${text}c'
  - wait-serial: {text: '(a|b)*c', regex: true}
  - write-serial: '\x1b'
  - expect-exit: null
YAML
    "$exboard" --timeout 100s --scenario "$dir/regex.yaml" "$build/dos/echo.com"
    ;;
alloc)
    nasm -f bin -o "$dir/alloc_many.com" "$here/programs/alloc_many.com.asm"
    "$exboard" --timeout 100s "$dir/alloc_many.com" < /dev/null
    ;;
holes | trashed)
    nasm -f bin -o "$dir/alloc_$case_.com" "$here/programs/alloc_$case_.com.asm"
    "$exboard" --timeout 100s "$dir/alloc_$case_.com" < /dev/null
    ;;
*)
    echo "linear_inputs.sh: no case '$case_' (bomb, million, regex, alloc, holes, trashed)" >&2
    exit 2
    ;;
esac
