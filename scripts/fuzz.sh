#!/usr/bin/env bash
# Builds the libFuzzer targets in fuzz/ with clang into build-fuzz/ and runs each for a bounded
# time from its committed seeds in fuzz/corpus/<target>/ (new inputs go to build-fuzz/corpus/,
# so the committed seeds stay as they are). Crashes are left in build-fuzz/crashes/<target>/.
#
#   scripts/fuzz.sh                 every target, FUZZ_SECONDS (default 25) each, FUZZ_JOBS
#                                   (default: the number of CPUs) at a time
#   scripts/fuzz.sh charset devices only these
#   scripts/fuzz.sh --build-only    the build alone (.ci/run starts it beside the plain suite)
#
# Exit status: 0 when no target crashed, 1 when one did (the inputs are named), 2 when the
# build failed.
set -uo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${FUZZ_BUILD:-$root/build-fuzz}
seconds=${FUZZ_SECONDS:-25}
build_only=false
if [ "${1:-}" = "--build-only" ]; then
    build_only=true
    shift
fi
targets=("$@")
[ ${#targets[@]} -eq 0 ] && targets=(charset scenario program state_file replay_file devices gdb_packet web lines)

"$root/scripts/setup-deps.sh" || exit 2
# A new tree is made for Ninja; line tables are all a crash's report needs (-g1).
generator=()
[ -f "$build/CMakeCache.txt" ] || generator=(-G Ninja)
if ! CXX=clang++ cmake -S "$root/fuzz" -B "$build" "${generator[@]}" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
        "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O2 -g1 -DNDEBUG" >/dev/null ||
   ! cmake --build "$build" -j "$(nproc)" >/dev/null; then
    echo "fuzz: the build failed" >&2
    exit 2
fi
$build_only && exit 0

# A leak report would only show the emulator's one-off allocations; halt on real errors.
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=0:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

# One target's run; its verdict goes to $build/fuzz_$t.result, printed in order below.
fuzz_one() {
    local t=$1 exe=$build/fuzz_$1 log=$build/fuzz_$1.log out=$build/fuzz_$1.result
    mkdir -p "$build/corpus/$t" "$build/crashes/$t"
    # -fork with -ignore_crashes goes on after a crash, so one run finds every crash it can.
    "$exe" "$build/corpus/$t" "$root/fuzz/corpus/$t" -max_total_time="$seconds" -fork=1 -ignore_crashes=1 \
        -timeout=10 -rss_limit_mb=2048 -artifact_prefix="$build/crashes/$t/" -print_final_stats=1 >"$log" 2>&1
    local runs crashes
    runs=$(grep -oE 'stat::number_of_executed_units: *[0-9]+' "$log" | grep -oE '[0-9]+$' | awk '{s += $1} END {print s + 0}')
    [ "$runs" = 0 ] && runs=$(grep -oE '#[0-9]+' "$log" | tail -1 | tr -d '#')
    crashes=$(find "$build/crashes/$t" -type f \( -name 'crash-*' -o -name 'timeout-*' -o -name 'oom-*' \) | sort)
    if [ -n "$crashes" ]; then
        {
            echo "fuzz: $t: ${runs:-?} runs in ${seconds}s, CRASHED on:"
            for c in $crashes; do echo "  $c ($(head -c 32 "$c" | od -An -tx1 | tr -s ' ' | head -1))"; done
            grep -m3 -E 'ERROR|tcg fatal|SUMMARY' "$log" | sed 's/^/    /'
        } >"$out"
        return 1
    fi
    echo "fuzz: $t: ${runs:-?} runs in ${seconds}s, no crash" >"$out"
}

# The targets run side by side, as many at a time as there are CPUs (each is one process
# that fuzzes for its own `seconds`).
status=0
jobs=${FUZZ_JOBS:-$(nproc 2>/dev/null || echo 2)}
ran=()
for t in "${targets[@]}"; do
    if [ ! -x "$build/fuzz_$t" ]; then
        echo "fuzz: no target $t" >&2
        status=1
        continue
    fi
    rm -f "$build/fuzz_$t.result"
    while [ "$(jobs -rp | wc -l)" -ge "$jobs" ]; do wait -n || true; done
    fuzz_one "$t" &
    ran+=("$t")
done
wait
for t in "${ran[@]}"; do
    if [ -f "$build/fuzz_$t.result" ]; then
        cat "$build/fuzz_$t.result"
        grep -q CRASHED "$build/fuzz_$t.result" && status=1
    else
        echo "fuzz: $t: no verdict (the run did not finish)"
        status=1
    fi
done
exit $status
