#!/usr/bin/env bash
# The .COM built with debug information must be the one built without it, byte for byte:
# debugging information belongs in exam.elf alone.
# Usage: check-same.sh COM PLAIN_COM
set -euo pipefail
if [ $# -ne 2 ]; then
    echo "usage: $0 COM PLAIN_COM" >&2
    exit 2
fi
if ! cmp -s "$1" "$2"; then
    echo "check-same: $1 differs from $2, the same program built without debug information:" >&2
    cmp "$1" "$2" >&2 || true
    exit 1
fi
echo "check-same: $1 is byte for byte the build without debug information ($(stat -c %s "$1") bytes)"
