#!/usr/bin/env bash
# The whole test suite under AddressSanitizer and UndefinedBehaviorSanitizer: configures
# build-asan with EXBOARD_SANITIZE=ON (the emulator's library, exboard and exboard_tests all
# built and linked with ASan and UBSan, less UBSan's null, alignment and pointer-overflow
# checks: emulator/CMakeLists.txt says why), builds, and runs ctest. Any sanitizer report fails
# the test it happens in.
#
#   scripts/sanitize.sh               JOBS (default: the number of CPUs) tests at a time
#   scripts/sanitize.sh --build-only  the build alone (.ci/run starts it beside the plain suite)
set -euo pipefail
build_only=false
[ "${1:-}" = "--build-only" ] && build_only=true

root=$(cd "$(dirname "$0")/.." && pwd)
build=${SANITIZE_BUILD:-$root/build-asan}
jobs=${JOBS:-$(nproc 2>/dev/null || echo 2)}

"$root/scripts/setup-deps.sh"
# -O1 (ASan's documentation asks for -O1 or more for a reasonable speed): two fifths less
# compile time than -O2, and the suite runs as fast (most of its time is in Unicorn, which is
# not rebuilt, and in ASan's runtime).
# Line tables are all a sanitizer's report needs (-g1: a quarter less compile time than -g).
# A new tree is made for Ninja (as the Makefile does); one made before keeps its generator.
generator=()
[ -f "$build/CMakeCache.txt" ] || generator=(-G Ninja)
cmake -S "$root" -B "$build" "${generator[@]}" -DEXBOARD_SANITIZE=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O1 -g1 -DNDEBUG" >/dev/null
cmake --build "$build" -j "$jobs"
$build_only && exit 0

# Leak checking stays on (but for libunicorn's own); an error of either sanitizer ends the
# process with a report. SIGSEGV is left to the program: the terminal tests raise it on purpose.
# The fake stacks that catch a use after return are the smallest ASan has (64 KiB a frame size):
# every longjmp in Unicorn (an interrupt, a trap, a stop inside a block) has ASan sweep them
# all at the next call, and at the default size that sweep was half of a stress run's time.
export ASAN_OPTIONS=${ASAN_OPTIONS:-abort_on_error=1:detect_stack_use_after_return=1:max_uar_stack_size_log=16:handle_segv=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
export LSAN_OPTIONS=${LSAN_OPTIONS:-suppressions=$root/scripts/lsan-suppressions.txt:print_suppressions=0}
ctest --test-dir "$build" --output-on-failure -j "$jobs"
