// Each graded program in a process of its own, so that nothing its board does (a crash of
// the CPU emulator, an abort, memory without end, a hang inside one slice) takes the grader
// or the other programs with it. The grader forks one child per program, before it has
// started any thread, and runs up to --jobs of them at once; each child grades its program
// and sends the record back over a pipe, in a small serialized form, then ends.
//
// A child that dies by a signal, ends without a result, or is stopped for going past its
// bounds is graded "error", with the reason and what it had received so far: the child keeps
// its virtual time and the tail of its terminal in a page shared with the grader, which reads
// them after the child is gone. The bounds:
//   - memory: 4 GiB of address space (RLIMIT_AS; a board takes about 1.1 GiB, most of it the
//     CPU emulator's code buffer, reserved and barely touched). Not under AddressSanitizer,
//     whose shadow memory alone reserves terabytes.
//   - a hang: 30 s of the child's CPU time without a slice of the board's run ending (a slice
//     is at most --max-slice instructions);
//   - slowness: 60 s of CPU time, plus 10 µs for each instruction of the time-out (at the
//     default 5 MIPS, fifty times slower than real time);
//   - a child stopped or blocked: 20 s of wall time without using any CPU time (a graded
//     board never waits for anything outside it), the grader's own suspensions not counted.
// CPU time rather than wall time otherwise, so that -j above the host's cores does not make a
// well-behaved program look hung.
#pragma once
#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "automation/grading.h"

namespace exboard {

// Where a child's run has got to, in memory shared with the grader. Written by the child
// only; read by the grader while the child runs (its bounds) and once it is gone (a crash).
struct GradeProgress {
    static constexpr std::size_t TAIL = 4096;   // the last bytes received, enough for six lines
    std::atomic<std::uint64_t> slices{0};       // slices of the run ended
    std::atomic<std::uint64_t> now{0};          // the board's virtual time at the last one
    std::atomic<std::uint64_t> received{0};     // bytes that reached the terminal
    char tail[TAIL] = {};                       // byte n at n % TAIL

    void ran(vtime t) {
        now.store(t, std::memory_order_relaxed);
        slices.fetch_add(1, std::memory_order_relaxed);
    }
    void byte(std::uint8_t b) {
        const std::uint64_t n = received.load(std::memory_order_relaxed);
        tail[n % TAIL] = static_cast<char>(b);
        received.store(n + 1, std::memory_order_release);
    }
    // The bytes kept, oldest first; a line cut by the wrap is left out.
    std::string last_received() const;
};

struct GradeLimits {
    std::uint64_t address_space = 0;   // bytes; 0: not limited
    double stall_cpu_seconds = 0;      // CPU time without a slice ended
    double cpu_seconds = 0;            // CPU time in all
    double idle_seconds = 0;           // wall time without any CPU time used
};
GradeLimits grade_limits(vtime timeout);

// The record in the form a child sends it, and back; false when the bytes are not one.
std::string serialize_record(const GradeRecord& record);
bool deserialize_record(const std::string& bytes, GradeRecord& record);

// Grades one program (the index-th), in the child; its board reports to `progress`.
using GradeInChild = std::function<GradeRecord(std::size_t index, const std::string& program, GradeProgress& progress)>;
// Called in the grader as each program's record is ready, in the order they end.
using GradeDone = std::function<void(std::size_t index, GradeRecord record)>;

// Grades each program in a child process, up to `jobs` at once, and returns when all are
// done. `time` formats the virtual times of the records made for children that failed.
void grade_in_children(const std::vector<std::string>& programs, std::size_t jobs, const TimeConfig& time,
                       const GradeLimits& limits, const GradeInChild& grade, const GradeDone& done);

// "SIGSEGV (segmentation fault)".
std::string describe_signal(int signal);

}  // namespace exboard
