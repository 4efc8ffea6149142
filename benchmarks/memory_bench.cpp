// The peak memory and host time of the board's long runs. Not a test: run it by hand
// (build/benchmarks/exboard_memory_bench [case ...]). Each case runs in a child process of
// its own, so that each peak (VmHWM, the resident high-water mark) is that case's alone.
//
//   printing    an hour of virtual time of a program that prints a line, again and again
//   printing-vcd  ten minutes of it with the waveform recorded (to /dev/null; its scratch
//               file, some 70 MB, in /tmp)
//   sequence    EXAM.COM's whole sequence, for comparison
//   watchpoint  the same with a debugger's access watchpoint on memory nothing touches: what
//               watching costs
//   watch-hit   the same with a write watchpoint on the tick's counter, which holds the board
//               at each tick (as gdb's `watch tick_counter` does) and is let go each time
//   runaway     a program that runs off its end into zeroed memory, for 10 s of virtual time
//   runaway-far a program that jumps into zeroed memory far from it, for 10 s of virtual time
//   port-sweep  a program that runs through a segment full of IN AL,DX, for 2 s of virtual time
//
// Besides the peak, each case prints the lengths of the histories the board keeps for its
// views, which must stay within their bounds however long the run.
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "automation/options.h"
#include "automation/recorders.h"
#include "board/board.h"
#include "machine/cpu.h"

using namespace exboard;

namespace {

using Clock = std::chrono::steady_clock;

long status_kb(const char* field) {
    std::ifstream in("/proc/self/status");
    std::string line;
    const std::size_t n = std::strlen(field);
    while (std::getline(in, line))
        if (line.compare(0, n, field) == 0 && line.size() > n && line[n] == ':') return std::atol(line.c_str() + n + 1);
    return -1;
}

// mov dx,msg / mov ah,9 / int 21h / jmp short back to the start / msg: "a line of text\r\n$"
std::vector<std::uint8_t> printing_program() {
    std::vector<std::uint8_t> p = {0xBA, 0x09, 0x01, 0xB4, 0x09, 0xCD, 0x21, 0xEB, 0xF7};
    const char msg[] = "the board prints this line for ever\r\n$";
    p.insert(p.end(), msg, msg + sizeof msg - 1);
    return p;
}

// The beginner's mistake: no INT 21h function 4Ch after printing, so the CPU runs on into the
// message and the zeroed memory after it.
std::vector<std::uint8_t> runaway_program() {
    std::vector<std::uint8_t> p = {0xBA, 0x07, 0x01, 0xB4, 0x09, 0xCD, 0x21};
    const char msg[] = "hello$";
    p.insert(p.end(), msg, msg + sizeof msg - 1);
    return p;
}

// Runs to `until`, letting the board go each time a watchpoint holds it; returns the holds.
std::uint64_t run_to(Board& b, vtime until) {
    std::uint64_t holds = 0;
    while (b.state() == RunState::Running && b.now() < until) {
        b.run_for(until - b.now());
        if (b.held()) {
            ++holds;
            b.resume();
        }
    }
    return holds;
}

// ExamSpecial, Exam2, Exam2_A and the farewell, keys typed a couple of seconds apart.
std::uint64_t run_sequence(Board& b) {
    const vtime second = b.time().cpu_ips;
    std::uint64_t holds = run_to(b, second / 4);
    vtime at = b.now();
    for (const char* keys : {"ab09\n", "q", "abc", "q", "abc\r", "q"}) {
        b.type_at(at, keys);
        at += 2 * second;
        holds += run_to(b, at);
    }
    return holds + run_to(b, b.now() + 2 * second);
}

const char* state_name(RunState s) {
    switch (s) {
        case RunState::NotLoaded: return "not loaded";
        case RunState::Running: return "running";
        case RunState::Exited: return "exited";
        case RunState::Faulted: return "faulted";
        case RunState::Killed: return "killed";
    }
    return "?";
}

int run_case(const std::string& name) {
    const long before_kb = status_kb("VmHWM");
    const auto t0 = Clock::now();
    Board b;
    std::string note;
    if (name == "printing") {
        b.load_com(printing_program());
        b.run_for(b.time().from_seconds(3600));
    } else if (name == "printing-vcd") {
        b.load_com(printing_program());
        AutomationOptions o;
        o.vcd_file = "/dev/null";
        const auto recorders = Recorders::attach(b, o);
        b.run_for(b.time().from_seconds(600));
        recorders->finish(b.now());
    } else if (name == "sequence" || name == "watchpoint" || name == "watch-hit") {
        b.load_com(Board::read_com_file(EXAM_COM_PATH));
        // A word of high memory nothing uses: the watch costs what watching costs, and the
        // run is never held.
        if (name == "watchpoint") b.add_watchpoint(0x90000, 2, Board::WatchKind::Access);
        if (name == "watch-hit") {
            std::string error;
            if (!b.load_symbols(EXAM_ELF_PATH, &error)) throw std::runtime_error(error);
            const std::uint32_t at = real_linear(b.psp_segment(), b.global_offset("tick_counter"));
            b.add_watchpoint(at, 2, Board::WatchKind::Write);
        }
        const std::uint64_t holds = run_sequence(b);
        if (holds) note = ", held " + std::to_string(holds) + " times";
        if (b.state() != RunState::Exited) note += " (the sequence did not end)";
    } else if (name == "runaway") {
        b.load_com(runaway_program());
        b.run_for(b.time().from_seconds(10));
    } else if (name == "port-sweep") {
        // tests/programs/in_sweep.asm: the segment at 9000h filled with IN AL,DX and a far jump
        // back to its start in its last five bytes, run round and round with interrupts off.
        // mov ax,9000h / mov es,ax / xor di,di / mov cx,0FFFBh / mov al,0ECh / rep stosb /
        // mov al,0EAh / stosb / xor ax,ax / stosw / mov ax,9000h / stosw / xor dx,dx / cli /
        // jmp 9000:0000
        b.load_com({0xB8, 0x00, 0x90, 0x8E, 0xC0, 0x31, 0xFF, 0xB9, 0xFB, 0xFF, 0xB0, 0xEC, 0xF3, 0xAA, 0xB0, 0xEA,
                    0xAA, 0x31, 0xC0, 0xAB, 0xB8, 0x00, 0x90, 0xAB, 0x31, 0xD2, 0xFA, 0xEA, 0x00, 0x00, 0x00, 0x90});
        b.run_for(b.time().from_seconds(2));
    } else if (name == "runaway-far") {
        b.load_com({0xEA, 0x00, 0x00, 0x00, 0x90});   // jmp 9000:0000
        b.run_for(b.time().from_seconds(10));
    } else {
        std::fprintf(stderr, "exboard_memory_bench: no case '%s' (printing, printing-vcd, sequence, watchpoint, watch-hit, runaway, runaway-far, port-sweep)\n",
                     name.c_str());
        return 2;
    }
    const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
    if (b.state() == RunState::Faulted) note += " (" + b.fault().what + ")";
    std::printf("%-10s  peak %7.1f MB (%.1f MB at start)  wall %7.2f s  virtual %7.1f s  %s%s\n", name.c_str(),
                status_kb("VmHWM") / 1024.0, before_kb / 1024.0, wall, b.time().to_seconds(b.now()),
                state_name(b.state()), note.c_str());
    std::printf("%-10s  kept: terminal %zu of %zu bytes, LED %zu of %zu changes, diagnostics %zu of %zu\n", "",
                b.terminal().kept(), b.terminal().size(), b.led_history().kept(), b.led_history().size(),
                b.diagnostics().kept(), b.diagnostics().size());
    std::fflush(stdout);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> cases;
    for (int i = 1; i < argc; ++i) cases.emplace_back(argv[i]);
    if (cases.empty())
        cases = {"printing", "printing-vcd", "sequence", "watchpoint", "watch-hit", "runaway", "runaway-far", "port-sweep"};
    int status = 0;
    for (const std::string& c : cases) {
        std::fflush(stdout);
        const pid_t pid = ::fork();
        if (pid < 0) {
            std::perror("exboard_memory_bench: fork");
            return 1;
        }
        if (pid == 0) {
            try {
                std::_Exit(run_case(c));
            } catch (const std::exception& e) {
                std::fprintf(stderr, "exboard_memory_bench: %s: %s\n", c.c_str(), e.what());
                std::_Exit(1);
            }
        }
        int ws = 0;
        ::waitpid(pid, &ws, 0);
        if (!WIFEXITED(ws) || WEXITSTATUS(ws) != 0) {
            std::fprintf(stderr, "exboard_memory_bench: case %s failed\n", c.c_str());
            status = 1;
        }
    }
    return status;
}
