// Going back and forward again changes nothing: every scenario of tests/scenarios run on the
// real EXAM.COM with the board's history on and jumps back at pseudo-random instants (to a
// random earlier instant, a few instructions back, to the start of the history), each
// followed by the way forward to the present, leaves the serial logs, trace and waveform of a
// run that never went back, byte for byte. And the moves themselves land where they say.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "automation/options.h"
#include "automation/recorders.h"
#include "automation/scenario.h"
#include "automation/session.h"
#include "automation/target.h"
#include "board/board.h"
#include "board/board_state.h"
#include "machine/cpu.h"
#include "board/history.h"
#include "exam_fixture.h"
#include "scratch_dir.h"

namespace {

using namespace examtest;
using exboard::BoardHistory;
using exboard::HistoryConfig;
namespace fs = std::filesystem;

std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// "" when the two are the same board; else the first part that differs.
std::string same_board(const exboard::BoardState& a, const exboard::BoardState& b) {
    if (a.cpu.memory != b.cpu.memory) return "memory";
    auto events = [](const exboard::BoardState& s) {
        std::vector<std::tuple<vtime, std::uint32_t, std::uint64_t>> v;
        for (const auto& [key, q] : s.scheduler.queue_) v.emplace_back(key.when, q.kind, q.arg);
        return v;
    };
    if (events(a) != events(b)) return "the scheduler's queue";
    if (a.scheduler.now_ != b.scheduler.now_) return "the scheduler's time";
    if (a.run.intr != b.run.intr) return "the CPU's INTR";
    if (a.run.last_if != b.run.last_if) return "IF as last sampled";
    if (a.run.halted != b.run.halted) return "the CPU's halt";
    if (a.run.waiting_in_service != b.run.waiting_in_service) return "the wait in a service";
    if (a.run.interrupts != b.run.interrupts) return "the interrupts taken";
    if (a.terminal.size() != b.terminal.size()) return "the terminal";
    return "";
}

std::vector<std::uint32_t> registers(Board& b) {
    using exboard::Reg;
    std::vector<std::uint32_t> v;
    for (Reg r : {Reg::EAX, Reg::EBX, Reg::ECX, Reg::EDX, Reg::ESI, Reg::EDI, Reg::EBP, Reg::ESP, Reg::EFLAGS, Reg::CS,
                  Reg::SS, Reg::DS, Reg::ES, Reg::EIP})
        v.push_back(b.cpu().reg32(r));
    return v;
}

struct Files {
    std::string serial, typed, trace, vcd, verdict;
    int jumps = 0;
};

// How a run goes back: none, or jumps every so often drawn from `seed`.
struct Travel {
    bool on = false;
    std::uint64_t seed = 1;
};

Files run_scenario(const std::string& yaml, const exboard::BoardConfig& config, Travel travel,
                   const testdir::ScratchDir& dir, const std::string& tag) {
    ExamBoard exam(config);
    Board& b = exam.board();
    exboard::AutomationOptions o;
    o.serial_log_file = dir.path + "/" + tag + ".serial";
    o.serial_input_log_file = dir.path + "/" + tag + ".typed";
    o.trace_file = dir.path + "/" + tag + ".trace";
    o.trace_filter = "all";
    o.vcd_file = dir.path + "/" + tag + ".vcd";
    auto rec = exboard::Recorders::attach(b, o);
    Files f;
    std::unique_ptr<BoardHistory> history;
    std::mt19937_64 rng(travel.seed);
    vtime next_jump = 0;
    if (travel.on) {
        HistoryConfig hc;
        hc.span = b.time().from_seconds(60);
        hc.paced_by_host = false;   // snapshots where virtual time says, run after run
        history = std::make_unique<BoardHistory>(b, hc);
        next_jump = b.time().from_seconds(0.05);
        b.on_run([&] {
            if (b.now() < next_jump || b.state() != exboard::RunState::Running) return;
            next_jump = b.now() + b.time().from_seconds(0.02) + rng() % b.time().from_seconds(0.3);
            const vtime now = b.now();
            const exboard::BoardState before = b.save_state();
            const std::vector<std::uint32_t> regs_before = registers(b);
            const int kind = static_cast<int>(rng() % 4);
            switch (kind) {
                case 0: history->go_to({history->start() + rng() % (now - history->start() + 1), false}); break;
                case 1:
                    for (int i = 0, n = 1 + static_cast<int>(rng() % 5); i < n; ++i) history->step_back();
                    break;
                case 2: history->continue_back(); break;   // no breakpoints: to the start
                case 3:
                    history->go_to({now - std::min<vtime>(now - history->start(), rng() % 20'000), false});
                    history->step_forward();
                    break;
            }
            ++f.jumps;
            history->to_present();
            EXPECT_EQ(b.now(), now);
            EXPECT_FALSE(history->in_past());
            EXPECT_EQ(same_board(before, b.save_state()), "") << "jump " << kind << " at " << now;
            EXPECT_EQ(registers(b), regs_before) << "jump " << kind << " at " << now;
            b.resume();
        });
    }
    exboard::Scenario scenario = exboard::load_scenario(yaml, b.time());
    exboard::BoardTarget target(b);
    exboard::SessionConfig sc;
    sc.timeout = b.time().from_seconds(120);
    sc.scenario = &scenario;
    const exboard::Outcome outcome = exboard::run_session(target, sc, nullptr);
    f.verdict = std::to_string(static_cast<int>(outcome.verdict)) + " " + outcome.where + " " + outcome.reason + " " + std::to_string(outcome.when);
    rec->finish(b.now());
    f.serial = slurp(o.serial_log_file);
    f.typed = slurp(o.serial_input_log_file);
    f.trace = slurp(o.trace_file);
    f.vcd = slurp(o.vcd_file);
    return f;
}

// "" when the two are the same; else where they part.
std::string difference(const std::string& a, const std::string& b) {
    if (a == b) return "";
    std::size_t at = 0;
    while (at < a.size() && at < b.size() && a[at] == b[at]) ++at;
    const std::size_t from = a.rfind('\n', at == 0 ? 0 : at - 1);
    const std::size_t start = from == std::string::npos ? 0 : from + 1;
    return "they part at byte " + std::to_string(at) + " of " + std::to_string(a.size()) + "/" +
           std::to_string(b.size()) + ":\n  " + a.substr(start, 160) + "\n  " + b.substr(start, 160);
}

std::vector<std::string> scenarios() {
    std::vector<std::string> v;
    for (const auto& e : fs::directory_iterator(std::string(TESTS_DIR) + "/scenarios"))
        if (e.path().extension() == ".yaml") v.push_back(e.path().string());
    std::sort(v.begin(), v.end());
    return v;
}

struct ContractCase {
    const char* name;
    std::uint64_t preempt_seed;
    std::uint64_t travel_seed;
};

class GoingBack : public ::testing::TestWithParam<ContractCase> {};

TEST_P(GoingBack, EveryScenarioLeavesTheFilesOfARunThatNeverWentBack) {
    exboard::BoardConfig config;
    config.preempt_seed = GetParam().preempt_seed;
    if (config.preempt_seed) config.tick_jitter = 300;
    testdir::ScratchDir dir{"going-back"};
    const std::vector<std::string> all = scenarios();
    ASSERT_FALSE(all.empty());
    for (const std::string& yaml : all) {
        SCOPED_TRACE(yaml);
        const Files straight = run_scenario(yaml, config, {}, dir, "straight");
        const Files travelled = run_scenario(yaml, config, {true, GetParam().travel_seed}, dir, "travelled");
        EXPECT_GT(travelled.jumps, 3);
        EXPECT_EQ(travelled.verdict, straight.verdict);
        EXPECT_EQ(difference(travelled.serial, straight.serial), "");
        EXPECT_EQ(difference(travelled.typed, straight.typed), "");
        EXPECT_EQ(difference(travelled.trace, straight.trace), "");
        EXPECT_EQ(difference(travelled.vcd, straight.vcd), "");
    }
}

INSTANTIATE_TEST_SUITE_P(Board, GoingBack,
                         ::testing::Values(ContractCase{"plain", 0, 1}, ContractCase{"other_jumps", 0, 99},
                                           ContractCase{"hostile_timing", 7, 5}),
                         [](const ::testing::TestParamInfo<ContractCase>& i) { return std::string(i.param.name); });

}  // namespace
