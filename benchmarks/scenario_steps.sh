#!/bin/bash
# A scenario of many short steps, to be timed from outside (farm-bench, /usr/bin/time -v)
# before and after a change to how the checks are run:
#
#   benchmarks/scenario_steps.sh BUILD_DIR [ROUNDS]
#
# Each of ROUNDS rounds (default 3000) types a short word into echo.com, waits for its echo
# and pauses 1 ms: three steps, two of them waits, so what a step costs besides the board's
# own work (starting it, looking at it between slices) is most of the run. The scenario is
# made in a scratch folder, removed at the end; exboard's own exit status is this script's.
set -euo pipefail
build=${1:?usage: scenario_steps.sh BUILD_DIR [ROUNDS]}
rounds=${2:-3000}
exboard=$build/exboard
[ -x "$exboard" ] || { echo "scenario_steps.sh: no $exboard (build first)" >&2; exit 2; }
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
{
    echo "version: 1"
    echo "steps:"
    awk -v n="$rounds" 'BEGIN { for (i = 0; i < n; i++) printf "  - write-serial: '\''k%d'\''\n  - wait-serial: '\''k%d'\''\n  - delay: 1ms\n", i, i }'
    echo "  - write-serial: '\\x1b'"
    echo "  - expect-exit: null"
} > "$dir/steps.yaml"
"$exboard" -q --scenario "$dir/steps.yaml" "$build/dos/echo.com"
