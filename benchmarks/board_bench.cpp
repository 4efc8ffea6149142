// How fast the emulated board runs, on the host's clock. Not a test: run it by hand
// (build/benchmarks/exboard_bench). Each case runs with fast-forward on (/1) and off (/0) side
// by side; the Ratio cases run both ways in one iteration and print on/off.
//
// Counters: x_real_time is virtual time over host time (the board stands for a 5 MIPS 386 EX);
// guest_instr_per_s counts guest instructions (skipped ones included) per host second.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <iterator>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "automation/target.h"
#include "board/board.h"
#include "board/board_state.h"
#include "board/history.h"
#include "lab/lab.h"
#include "machine/cpu.h"

extern char** environ;

using namespace exboard;

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t0) {
    return std::chrono::duration<double>(Clock::now() - t0).count();
}

// ---- EXAM.COM's whole sequence on one board ----------------------------------------------------

// ExamSpecial, Exam2, Exam2_A and the farewell, keys typed a couple of seconds apart: what
// a student's scenario does. Returns the virtual time of the run.
vtime run_sequence(bool fast_forward) {
    BoardConfig config;
    config.fast_forward = fast_forward;
    Board b(config);
    b.load_com(Board::read_com_file(EXAM_COM_PATH));
    const vtime second = b.time().cpu_ips;
    b.run_for(second / 4);
    vtime at = b.now();
    for (const char* keys : {"ab09\n", "q", "abc", "q", "abc\r", "q"}) {
        b.type_at(at, keys);
        at += 2 * second;
        b.run_for(at - b.now());
    }
    b.run_for(2 * second);
    if (b.state() != RunState::Exited) std::fprintf(stderr, "the sequence did not end\n");
    return b.now();
}

void BM_Sequence(benchmark::State& state) {
    const bool ff = state.range(0) != 0;
    double host = 0, guest = 0;
    for (auto _ : state) {
        const auto t0 = Clock::now();
        guest += static_cast<double>(run_sequence(ff));
        host += seconds_since(t0);
    }
    state.counters["x_real_time"] = guest / 5e6 / host;
    state.counters["guest_instr_per_s"] = guest / host;
}
BENCHMARK(BM_Sequence)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond);

void BM_SequenceRatio(benchmark::State& state) {
    double on = 0, off = 0;
    for (auto _ : state) {
        auto t0 = Clock::now();
        run_sequence(true);
        on += seconds_since(t0);
        t0 = Clock::now();
        run_sequence(false);
        off += seconds_since(t0);
    }
    state.counters["on_ms"] = 1e3 * on / static_cast<double>(state.iterations());
    state.counters["off_ms"] = 1e3 * off / static_cast<double>(state.iterations());
    state.counters["off_over_on"] = off / on;
}
BENCHMARK(BM_SequenceRatio)->Unit(benchmark::kMillisecond)->Iterations(5);

// ---- The board's state read out and put back ------------------------------------------------------

// EXAM.COM in Exam2, keys on the line: the time to read the whole state out and to put it
// back, and what it holds (1 MiB of memory, NUVEK's index, the terminal's record...).
void BM_SaveRestoreState(benchmark::State& state) {
    Board b;
    b.load_com(Board::read_com_file(EXAM_COM_PATH));
    const vtime second = b.time().cpu_ips;
    b.run_for(second / 4);
    b.type("ab09\n");
    b.run_for(2 * second);
    b.type("q");
    b.run_for(2 * second);
    b.type("abc");
    b.run_for(second / 1000);
    double save = 0, restore = 0;
    std::size_t bytes = 0;
    for (auto _ : state) {
        auto t0 = Clock::now();
        const BoardState s = b.save_state();
        save += seconds_since(t0);
        t0 = Clock::now();
        b.restore_state(s);
        restore += seconds_since(t0);
        bytes = s.cpu.memory.size() + s.cpu.registers.size() +
                s.nuvek.free_sizes_.size() * sizeof(std::int32_t) + s.nuvek.block_heads_.size() / 8 +
                s.terminal.kept() * sizeof(exboard::TerminalByte) + sizeof s;
    }
    const double n = static_cast<double>(state.iterations());
    state.counters["save_us"] = 1e6 * save / n;
    state.counters["restore_us"] = 1e6 * restore / n;
    state.counters["state_KiB"] = static_cast<double>(bytes) / 1024;
}
BENCHMARK(BM_SaveRestoreState)->Unit(benchmark::kMicrosecond);

// ---- The sequence scenario as one exboard process, start to exit ---------------------------------

// One exboard process with its output thrown away: its wall time, exit status (-1 when it did
// not exit) and peak resident size.
struct ProcessRun { double wall = -1; int status = -1; double peak_kb = 0; };

ProcessRun spawn_exboard(const std::vector<std::string>& args) {
    std::vector<char*> argv;
    std::string exe = EXBOARD_PATH;
    argv.push_back(exe.data());
    std::vector<std::string> copy = args;
    for (auto& a : copy) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    ProcessRun run;
    const auto t0 = Clock::now();
    pid_t pid;
    if (posix_spawn(&pid, exe.c_str(), &fa, nullptr, argv.data(), environ) == 0) {
        int status = 0;
        rusage usage{};
        wait4(pid, &status, 0, &usage);
        run.wall = seconds_since(t0);
        run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        run.peak_kb = static_cast<double>(usage.ru_maxrss);
    }
    posix_spawn_file_actions_destroy(&fa);
    return run;
}

double run_exboard(const std::vector<std::string>& args) { return spawn_exboard(args).wall; }

// The scenario's own clock says 6.77 s of virtual time.
void BM_SequenceScenarioProcess(benchmark::State& state) {
    std::vector<std::string> args = {"-q", "--scenario", SCENARIOS_DIR "/sequence.yaml", EXAM_COM_PATH};
    if (state.range(0) == 0) args.insert(args.begin(), "--no-fast-forward");
    double host = 0;
    for (auto _ : state) host += run_exboard(args);
    state.counters["x_real_time"] = 6.77 * static_cast<double>(state.iterations()) / host;
}
BENCHMARK(BM_SequenceScenarioProcess)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond);

// Start-up alone: a program that returns to DOS at once.
void BM_StartAndExit(benchmark::State& state) {
    char path[] = "/tmp/exboard-bench-XXXXXX.com";
    const int fd = mkstemps(path, 4);
    const unsigned char ret[] = {0xC3};
    if (fd < 0 || write(fd, ret, 1) != 1) {
        state.SkipWithError("cannot write the program");
        return;
    }
    close(fd);
    for (auto _ : state) run_exboard({"-q", path});
    unlink(path);
}
BENCHMARK(BM_StartAndExit)->Unit(benchmark::kMillisecond);

// ---- Runaway programs, as one exboard process with --timeout 10s --------------------------------

// Each case is a program file run as `exboard -q --timeout 10s FILE`: its wall time and the
// process's peak resident size (wait4's ru_maxrss) are the counters. The runaways stop by
// name (status 3) long before the 10 s; the good programs are beside them for scale.
struct RunawayCase { const char* name; std::vector<std::uint8_t> program; };

std::vector<std::uint8_t> zeroes_in_image() {
    // 60,000 zero bytes of its own, then jmp back to their start: entered afresh after every tick.
    std::vector<std::uint8_t> p(60000, 0x00);
    p.push_back(0xE9);
    const std::uint16_t rel = static_cast<std::uint16_t>(0x100 - (0x100 + 60000 + 3));
    p.push_back(static_cast<std::uint8_t>(rel));
    p.push_back(static_cast<std::uint8_t>(rel >> 8));
    return p;
}

const RunawayCase RUNAWAYS[] = {
    // mov ah, 9 / mov dx, msg / int 21h / mov ax, 4C00h / int 21h / msg: 'Hello$'
    {"good, prints and exits", {0xB4, 0x09, 0xBA, 0x0B, 0x01, 0xCD, 0x21, 0xB8, 0x00, 0x4C, 0xCD, 0x21, 'H', 'i', '$'}},
    // sti / hlt / jmp: waits out the whole time-out.
    {"good, waits out the time-out", {0xFB, 0xF4, 0xEB, 0xFD}},
    // The same without its exit: it runs on into its string and the zeroes behind it.
    {"forgets its exit", {0xB4, 0x09, 0xBA, 0x07, 0x01, 0xCD, 0x21, 'H', 'i', '$'}},
    // Prints, then jmp 8000h into the zeroes of its segment.
    {"jumps into zeroes", {0xB4, 0x02, 0xB2, 'j', 0xCD, 0x21, 0xE9, 0xF7, 0x7E}},
    {"runs its own zeroes in a loop", zeroes_in_image()},
    // inc byte [0105h] / mov al, 0 / jmp: rewrites its own immediate every time round.
    {"rewrites itself in a loop", {0xFE, 0x06, 0x05, 0x01, 0xB0, 0x00, 0xEB, 0xF8}},
    // l: inc word [0106h] / jmp l / 0106h: dw 0: no runaway, a store loop for the whole 10 s.
    {"stores into its own page", {0xFF, 0x06, 0x06, 0x01, 0xEB, 0xFA, 0x00, 0x00}},
};

void BM_RunawayProcess(benchmark::State& state) {
    const RunawayCase& c = RUNAWAYS[state.range(0)];
    state.SetLabel(c.name);
    char path[] = "/tmp/exboard-bench-XXXXXX.com";
    const int fd = mkstemps(path, 4);
    if (fd < 0 || write(fd, c.program.data(), c.program.size()) != static_cast<ssize_t>(c.program.size())) {
        state.SkipWithError("cannot write the program");
        return;
    }
    close(fd);
    double wall = 0, peak_kb = 0;
    for (auto _ : state) {
        const ProcessRun run = spawn_exboard({"-q", "--timeout", "10s", path});
        if (run.wall < 0) {
            state.SkipWithError("cannot start exboard");
            break;
        }
        wall += run.wall;
        peak_kb = std::max(peak_kb, run.peak_kb);
        state.counters["exit_status"] = run.status;
    }
    unlink(path);
    state.counters["wall_s"] = wall / static_cast<double>(state.iterations());
    state.counters["peak_MB"] = peak_kb / 1024.0;
}
BENCHMARK(BM_RunawayProcess)->DenseRange(0, std::size(RUNAWAYS) - 1)->Unit(benchmark::kMillisecond)->Iterations(3);

// ---- Small programs: busy, polling, and waiting ---------------------------------------------------

// Runs `program` for `ticks` timer ticks a benchmark iteration; `setup` (if any) is given
// the board first.
void run_program(benchmark::State& state, const std::vector<std::uint8_t>& program, std::uint64_t ticks,
                 const std::function<void(Board&)>& setup = {}) {
    BoardConfig config;
    config.fast_forward = state.range(0) != 0;
    Board b(config);
    b.load_com(program);
    if (setup) setup(b);
    b.run_ticks(2);
    double host = 0, guest = 0;
    for (auto _ : state) {
        const vtime before = b.now();
        const auto t0 = Clock::now();
        b.run_ticks(ticks);
        host += seconds_since(t0);
        guest += static_cast<double>(b.now() - before);
    }
    state.counters["guest_instr_per_s"] = guest / host;
    state.counters["x_real_time"] = guest / 5e6 / host;
}

// Busy: a count in a register and a store every time round, nothing ever the same twice.
// l: inc ax; mov [0200], ax; dec cx; jnz l; jmp l
const std::vector<std::uint8_t> BUSY = {0xFB, 0x40, 0xA3, 0x00, 0x02, 0x49, 0x75, 0xF9, 0xEB, 0xF7};
void BM_Busy(benchmark::State& state) { run_program(state, BUSY, 100); }
BENCHMARK(BM_Busy)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond);

// Store loops with their variables in the page they run from (a .COM's data next to its code)
// or in a page that never holds code. The first is the tightest there is: the whole loop one
// block of two instructions (l: inc word [x] / jmp l), so the block's entry costs as much as
// its store; the others are what a student writes.
struct StoreLoopCase { const char* name; std::vector<std::uint8_t> program; };
const StoreLoopCase STORE_LOOPS[] = {
    // sti / l: inc word [0107h] / jmp l / 0107h: dw 0
    {"inc word [x] / jmp, x in its own page", {0xFB, 0xFF, 0x06, 0x07, 0x01, 0xEB, 0xFA, 0x00, 0x00}},
    // sti / l: inc word [2000h] / jmp l
    {"inc word [x] / jmp, x in a page without code", {0xFB, 0xFF, 0x06, 0x00, 0x20, 0xEB, 0xFA}},
    // sti / l: inc word [010Ah] / dec cx / jnz l / jmp l / 010Ah: dw 0
    {"inc word [x] / dec cx / jnz, x in its own page", {0xFB, 0xFF, 0x06, 0x0A, 0x01, 0x49, 0x75, 0xF9, 0xEB, 0xF7, 0x00, 0x00}},
    // sti / s: mov si, 0180h / mov di, 0280h / mov cx, 0100h / l: lodsb / stosb / loop l / jmp s:
    // copies 256 bytes of its own page to another place in it, again and again.
    {"lodsb / stosb / loop, a copy within its own page",
     {0xFB, 0xBE, 0x80, 0x01, 0xBF, 0x80, 0x02, 0xB9, 0x00, 0x01, 0xAC, 0xAA, 0xE2, 0xFC, 0xEB, 0xF1}},
};
void BM_StoreLoop(benchmark::State& state) {
    const StoreLoopCase& c = STORE_LOOPS[state.range(0)];
    state.SetLabel(c.name);
    BoardConfig config;
    Board b(config);
    b.load_com(c.program);
    b.run_ticks(2);
    double host = 0, guest = 0;
    for (auto _ : state) {
        const vtime before = b.now();
        const auto t0 = Clock::now();
        b.run_ticks(100);
        host += seconds_since(t0);
        guest += static_cast<double>(b.now() - before);
    }
    state.counters["guest_instr_per_s"] = guest / host;
    state.counters["x_real_time"] = guest / 5e6 / host;
}
BENCHMARK(BM_StoreLoop)->DenseRange(0, std::size(STORE_LOOPS) - 1)->Unit(benchmark::kMillisecond);

// Busy without stores: registers only (l: inc ax; add bx, ax; dec cx; jnz l; jmp l).
const std::vector<std::uint8_t> BUSY_REGISTERS = {0xFB, 0x40, 0x01, 0xC3, 0x49, 0x75, 0xFA, 0xEB, 0xF8};
void BM_BusyRegisters(benchmark::State& state) { run_program(state, BUSY_REGISTERS, 100); }
BENCHMARK(BM_BusyRegisters)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond);

// Never waits: a tight loop reading the UART's line status, a port access every third
// instruction.
const std::vector<std::uint8_t> POLLS = {0xFB, 0xBA, 0xFD, 0x03, 0xEC, 0xA8, 0x01, 0x74, 0xFB, 0xEB, 0xF9};
void BM_PollingLoop(benchmark::State& state) { run_program(state, POLLS, 20); }
BENCHMARK(BM_PollingLoop)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond);

// The same loop counted as a scenario's steps on interrupts and port writes count it: a probe
// on the board sees every port access. Compare with BM_PollingLoop.
void BM_PollingLoopCounted(benchmark::State& state) {
    std::unique_ptr<BoardTarget> target;
    run_program(state, POLLS, 20, [&target](Board& b) {
        target = std::make_unique<BoardTarget>(b);
        target->inside().watch_port(0x3F8, 0x41);
    });
}
BENCHMARK(BM_PollingLoopCounted)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond);

// ExamSpecial waiting in its delay loop: the program spins on the tick counter while the
// timer interrupt comes 100 times a second.
void BM_DelayLoop(benchmark::State& state) {
    BoardConfig config;
    config.fast_forward = state.range(0) != 0;
    Board b(config);
    b.load_com(Board::read_com_file(EXAM_COM_PATH));
    b.run_ticks(10);   // past the banners, into the first pause
    double host = 0, guest = 0;
    for (auto _ : state) {
        const vtime before = b.now();
        const auto t0 = Clock::now();
        b.run_ticks(100);
        host += seconds_since(t0);
        guest += static_cast<double>(b.now() - before);
    }
    state.counters["guest_instr_per_s"] = guest / host;
    state.counters["x_real_time"] = guest / 5e6 / host;
    state.counters["skipped_pct"] = 100.0 * static_cast<double>(b.cpu().fast_forwarded()) / static_cast<double>(b.now());
}
BENCHMARK(BM_DelayLoop)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond);

// The same with seeded random preemption: slices of 1 to 200 instructions.
void BM_DelayLoopPreempted(benchmark::State& state) {
    BoardConfig config;
    config.fast_forward = state.range(0) != 0;
    config.preempt_seed = 1;
    Board b(config);
    b.load_com(Board::read_com_file(EXAM_COM_PATH));
    b.run_ticks(10);
    double host = 0, guest = 0;
    for (auto _ : state) {
        const vtime before = b.now();
        const auto t0 = Clock::now();
        b.run_ticks(20);
        host += seconds_since(t0);
        guest += static_cast<double>(b.now() - before);
    }
    state.counters["guest_instr_per_s"] = guest / host;
    state.counters["x_real_time"] = guest / 5e6 / host;
}
BENCHMARK(BM_DelayLoopPreempted)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond);

// ---- The board's history --------------------------------------------------------------------------

// The sequence scenario as one process with the history on (60 s) and off: the history's
// snapshots and logs cost this much of the run's time (aim: at most a quarter).
void BM_SequenceScenarioHistory(benchmark::State& state) {
    std::vector<std::string> args = {"-q", "--scenario", SCENARIOS_DIR "/sequence.yaml", EXAM_COM_PATH};
    if (state.range(0) != 0) args.insert(args.begin(), {"--history", "60s"});
    double host = 0, peak = 0;
    for (auto _ : state) {
        const ProcessRun r = spawn_exboard(args);
        if (r.status != 0) state.SkipWithError("the scenario did not pass");
        host += r.wall;
        peak = std::max(peak, r.peak_kb);
    }
    state.counters["x_real_time"] = 6.77 * static_cast<double>(state.iterations()) / host;
    state.counters["peak_MiB"] = peak / 1024;
}
BENCHMARK(BM_SequenceScenarioHistory)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void BM_SequenceScenarioHistoryRatio(benchmark::State& state) {
    const std::vector<std::string> off = {"-q", "--scenario", SCENARIOS_DIR "/sequence.yaml", EXAM_COM_PATH};
    std::vector<std::string> on = off;
    on.insert(on.begin(), {"--history", "60s"});
    double t_on = 0, t_off = 0;
    for (auto _ : state) {
        t_off += run_exboard(off);
        t_on += run_exboard(on);
    }
    state.counters["off_ms"] = 1e3 * t_off / static_cast<double>(state.iterations());
    state.counters["on_ms"] = 1e3 * t_on / static_cast<double>(state.iterations());
    state.counters["on_over_off"] = t_on / t_off;
}
BENCHMARK(BM_SequenceScenarioHistoryRatio)->Unit(benchmark::kMillisecond)->Iterations(5);

// EXAM.COM's Exam2 for 65 s of virtual time, a key every 2 s, with 60 s of history: the time
// gdb waits for a reverse-stepi (aim: under 50 ms), and what the history holds. /1 spaces the
// snapshots by their cost on the host, as exboard does; /0 by virtual time alone, as a
// session in real time gets them (a snapshot every 0.1 s, thinned to the most kept).
void BM_ReverseStepiWith60sOfHistory(benchmark::State& state) {
    Board b;
    b.load_com(Board::read_com_file(EXAM_COM_PATH));
    HistoryConfig hc;
    hc.span = b.time().from_seconds(60);
    hc.paced_by_host = state.range(0) != 0;
    const std::size_t heap_before = mallinfo2().uordblks;
    BoardHistory history(b, hc);
    const vtime second = b.time().cpu_ips;
    b.run_for(second / 4);
    b.type("q");   // on to Exam2
    for (int i = 0; i < 33; ++i) {
        b.run_for(2 * second);
        b.type(std::string(1, static_cast<char>('a' + i % 26)));
    }
    b.run_for(second / 3);
    b.hold();
    const double heap_grown = static_cast<double>(mallinfo2().uordblks - heap_before);
    double worst = 0, total = 0;
    for (auto _ : state) {
        const auto t0 = Clock::now();
        history.step_back();
        const double t = seconds_since(t0);
        total += t;
        worst = std::max(worst, t);
        state.PauseTiming();
        history.to_present();
        state.ResumeTiming();
    }
    const double kept = b.time().to_seconds(history.present() - history.start());
    state.counters["mean_ms"] = 1e3 * total / static_cast<double>(state.iterations());
    state.counters["worst_ms"] = 1e3 * worst;
    state.counters["history_s"] = kept;
    state.counters["snapshots"] = static_cast<double>(history.snapshots());
    state.counters["history_MiB"] = static_cast<double>(history.memory_bytes()) / (1 << 20);
    state.counters["KiB_per_s"] = static_cast<double>(history.memory_bytes()) / 1024 / kept;
    state.counters["heap_grown_MiB"] = heap_grown / (1 << 20);
}
BENCHMARK(BM_ReverseStepiWith60sOfHistory)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->Iterations(20);

// What 60 s of history holds for a program that prints a line on the console without end
// (the terminal's record full, 64 Ki bytes kept), snapshots every 0.1 s of virtual time (as
// in a session in real time), thinned to the most kept; and a reverse-stepi there.
void BM_HistoryOfAPrintingProgram(benchmark::State& state) {
    // mov dx,msg / mov ah,9 / int 21h / jmp short back to the start / msg
    std::vector<std::uint8_t> program = {0xBA, 0x09, 0x01, 0xB4, 0x09, 0xCD, 0x21, 0xEB, 0xF7};
    const char msg[] = "the board prints this line for ever\r\n$";
    program.insert(program.end(), msg, msg + sizeof msg - 1);
    Board b;
    b.load_com(program);
    HistoryConfig hc;
    hc.span = b.time().from_seconds(60);
    hc.paced_by_host = false;
    const std::size_t heap_before = mallinfo2().uordblks;
    BoardHistory history(b, hc);
    b.run_for(b.time().from_seconds(65));
    b.hold();
    const double heap_grown = static_cast<double>(mallinfo2().uordblks - heap_before);
    double total = 0;
    for (auto _ : state) {
        const auto t0 = Clock::now();
        history.step_back();
        total += seconds_since(t0);
        state.PauseTiming();
        history.to_present();
        state.ResumeTiming();
    }
    const double kept = b.time().to_seconds(history.present() - history.start());
    state.counters["mean_ms"] = 1e3 * total / static_cast<double>(state.iterations());
    state.counters["terminal_bytes"] = static_cast<double>(b.terminal().size());
    state.counters["history_s"] = kept;
    state.counters["snapshots"] = static_cast<double>(history.snapshots());
    state.counters["history_MiB"] = static_cast<double>(history.memory_bytes()) / (1 << 20);
    state.counters["heap_grown_MiB"] = heap_grown / (1 << 20);
}
BENCHMARK(BM_HistoryOfAPrintingProgram)->Unit(benchmark::kMillisecond)->Iterations(10);

}  // namespace

// ---- Two boards on a cable ----------------------------------------------------------------------

// Two boards run together, the first never more than the shortest frame ahead of the second:
// what one second of both costs, both busy (POLLS) or both asleep in HLT but for the tick
// (compare with BM_PollingLoop: one board). x_real_time counts one board's virtual time.
const std::vector<std::uint8_t> SLEEPS = {0xFB, 0xF4, 0xEB, 0xFD};   // sti; l: hlt; jmp l
void run_two(benchmark::State& state, const std::vector<std::uint8_t>& program) {
    BoardConfig config;
    config.fast_forward = state.range(0) != 0;
    Board a(config), b(config);
    a.load_com(program);
    b.load_com(program);
    Lab lab(a, b, CablePorts{SIO0, SIO0});
    double host = 0, guest = 0;
    for (auto _ : state) {
        const vtime before = a.now();
        const auto t0 = Clock::now();
        lab.run_for(a.time().cpu_ips);
        host += seconds_since(t0);
        guest += static_cast<double>(a.now() - before);
    }
    state.counters["x_real_time"] = guest / 5e6 / host;
}
void BM_TwoBoardsPolling(benchmark::State& state) { run_two(state, POLLS); }
BENCHMARK(BM_TwoBoardsPolling)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond);
void BM_TwoBoardsAsleep(benchmark::State& state) { run_two(state, SLEEPS); }
BENCHMARK(BM_TwoBoardsAsleep)->Arg(1)->Unit(benchmark::kMillisecond);

// Two EXAM.COMs on a cable (SIO1, which neither uses) for 65 s of virtual time, keys typed on
// the first every 2 s, with 60 s of history kept for both, snapshots every 0.1 s of virtual
// time: a reverse-stepi puts both boards back and brings the second up to the first along the
// way (compare with BM_ReverseStepiWith60sOfHistory/0: one board), and what the history holds.
void BM_ReverseStepiWithTwoBoards(benchmark::State& state) {
    Board a, b;
    a.load_com(Board::read_com_file(EXAM_COM_PATH));
    b.load_com(Board::read_com_file(EXAM_COM_PATH));
    Lab lab(a, b, CablePorts{1, 1});
    HistoryConfig hc;
    hc.span = a.time().from_seconds(60);
    hc.paced_by_host = false;
    BoardHistory history(a, hc);
    lab.keep_history(history);
    const vtime second = a.time().cpu_ips;
    lab.run_for(second / 4);
    a.type("q");   // on to Exam2
    for (int i = 0; i < 33; ++i) {
        lab.run_for(2 * second);
        a.type(std::string(1, static_cast<char>('a' + i % 26)));
    }
    lab.run_for(second / 3);
    a.hold();
    double worst = 0, total = 0;
    for (auto _ : state) {
        const auto t0 = Clock::now();
        history.step_back();
        const double t = seconds_since(t0);
        total += t;
        worst = std::max(worst, t);
        state.PauseTiming();
        history.to_present();
        state.ResumeTiming();
    }
    const double kept = a.time().to_seconds(history.present() - history.start());
    state.counters["mean_ms"] = 1e3 * total / static_cast<double>(state.iterations());
    state.counters["worst_ms"] = 1e3 * worst;
    state.counters["history_s"] = kept;
    state.counters["snapshots"] = static_cast<double>(history.snapshots());
    state.counters["history_MiB"] = static_cast<double>(history.memory_bytes()) / (1 << 20);
}
BENCHMARK(BM_ReverseStepiWithTwoBoards)->Unit(benchmark::kMillisecond)->Iterations(20);

BENCHMARK_MAIN();
