// How fast the emulated board runs EXAM.COM, on the host's clock. Not a test: run it by hand
// (build/benchmarks/exboard_bench) to see guest instructions per second.
#include <benchmark/benchmark.h>

#include "board/board.h"

using namespace exboard;

namespace {

// Runs the board `ticks_per_iteration` ticks per benchmark iteration and reports guest
// instructions per second of host time.
void run_ticks_measured(benchmark::State& state, Board& board, std::uint64_t ticks_per_iteration) {
    board.load_com(Board::read_com_file(EXAM_COM_PATH));
    board.run_ticks(10);   // past the banners, into the first pause
    std::uint64_t instructions = 0;
    for (auto _ : state) {
        vtime before = board.now();
        board.run_ticks(ticks_per_iteration);
        instructions += board.now() - before;
    }
    state.counters["guest_instr_per_s"] =
        benchmark::Counter(static_cast<double>(instructions), benchmark::Counter::kIsRate);
}

// ExamSpecial waiting in its delay loop: the program spins on the tick counter while the
// timer interrupt comes 100 times a second.
void BM_DelayLoop(benchmark::State& state) {
    BoardConfig config;
    config.max_quantum = static_cast<vtime>(state.range(0));
    Board board(config);
    run_ticks_measured(state, board, 100);
}
BENCHMARK(BM_DelayLoop)->Arg(1000)->Arg(100000)->Unit(benchmark::kMillisecond);

// The same with seeded random preemption: slices of 1 to 200 instructions.
void BM_DelayLoopPreempted(benchmark::State& state) {
    BoardConfig config;
    config.preempt_seed = 1;
    Board board(config);
    run_ticks_measured(state, board, 20);
}
BENCHMARK(BM_DelayLoopPreempted)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
