// How fast the emulated board runs EXAM.COM, on the host's clock. Not a test: run it by hand
// (build/benchmarks/exboard_bench) to see guest instructions per second.
#include <benchmark/benchmark.h>

#include "machine/board.h"

using namespace exboard;

namespace {

// ExamSpecial waiting in its delay loop: the program spins on the tick counter while the
// timer interrupt comes 100 times a second.
void BM_DelayLoop(benchmark::State& state) {
    BoardConfig config;
    config.max_quantum = static_cast<vtime>(state.range(0));
    Board board(config);
    board.load_com(Board::read_com_file(EXAM_COM_PATH));
    board.run_ticks(10);   // past the banners, into the first pause
    std::uint64_t instructions = 0;
    for (auto _ : state) {
        vtime before = board.now();
        board.run_ticks(100);
        instructions += board.now() - before;
    }
    state.counters["guest_instr_per_s"] =
        benchmark::Counter(static_cast<double>(instructions), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_DelayLoop)->Arg(1000)->Arg(100000)->Unit(benchmark::kMillisecond);

// The same with seeded random preemption: slices of 1 to 200 instructions.
void BM_DelayLoopPreempted(benchmark::State& state) {
    BoardConfig config;
    config.preempt_seed = 1;
    Board board(config);
    board.load_com(Board::read_com_file(EXAM_COM_PATH));
    board.run_ticks(10);
    std::uint64_t instructions = 0;
    for (auto _ : state) {
        vtime before = board.now();
        board.run_ticks(20);
        instructions += board.now() - before;
    }
    state.counters["guest_instr_per_s"] =
        benchmark::Counter(static_cast<double>(instructions), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_DelayLoopPreempted)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
