#!/bin/bash
# What a paced session costs the host while the program waits: exboard on EXAM.COM, which
# waits in ExamSpecial's pause, with its line on a pty (read by cat) or on TCP (a client
# connected). Prints the CPU time exboard took over SECONDS (utime + stime from
# /proc/PID/stat) and its wake-ups a second (context switches of its main thread, from
# /proc/PID/status: each sleep it wakes from is one).
#
#   benchmarks/paced_idle.sh [BUILD_DIR [SECONDS]]     (default: build, 10)
set -euo pipefail
build=${1:-build}
secs=${2:-10}
exboard=$build/exboard
program=$build/EXAM.COM
[ -x "$exboard" ] && [ -f "$program" ] || { echo "paced_idle.sh: no $exboard or $program (build first)" >&2; exit 2; }

dir=$(mktemp -d)
pids=()
cleanup() {
    for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
    wait 2>/dev/null || true
    rm -rf "$dir"
}
trap cleanup EXIT

ticks_of() { awk '{print $14 + $15}' "/proc/$1/stat"; }
switches_of() { awk '/^(non)?voluntary_ctxt_switches/ {s += $2} END {print s}' "/proc/$1/status"; }

measure() {
    local what=$1 pid=$2
    sleep 2   # past the opening, into the pause
    local t0 c0 t1 c1 hz
    hz=$(getconf CLK_TCK)
    t0=$(ticks_of "$pid"); c0=$(switches_of "$pid")
    sleep "$secs"
    t1=$(ticks_of "$pid"); c1=$(switches_of "$pid")
    echo "$what: $(( (t1 - t0) * 1000 / hz )) ms of CPU in $secs s, $(( (c1 - c0) / secs )) wake-ups a second"
}

# The line on a pty, read by cat.
"$exboard" --serial "pty,link=$dir/tty" "$program" </dev/null >/dev/null 2>"$dir/pty.err" &
pid=$!; pids+=("$pid")
for _ in $(seq 100); do [ -e "$dir/tty" ] && break; sleep 0.05; done
cat "$dir/tty" >/dev/null 2>&1 &
pids+=("$!")
measure "pty, cat reading" "$pid"
kill "$pid"

# The line on TCP, a client connected (bash's /dev/tcp) and reading.
port=$(( 20000 + RANDOM % 20000 ))
"$exboard" --serial "tcp:127.0.0.1:$port" "$program" </dev/null >/dev/null 2>"$dir/tcp.err" &
pid=$!; pids+=("$pid")
for _ in $(seq 100); do grep -q "serial line on tcp" "$dir/tcp.err" 2>/dev/null && break; sleep 0.05; done
( exec 3<>"/dev/tcp/127.0.0.1/$port"; cat <&3 >/dev/null ) &
pids+=("$!")
measure "tcp, a client connected" "$pid"
