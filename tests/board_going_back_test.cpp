// Going back and forward again changes nothing: every scenario of tests/scenarios run on the
// real EXAM.COM with the board's history on and jumps back at pseudo-random instants (to a
// random earlier instant, a few instructions back, to the start of the history), each
// followed by the way forward to the present, leaves the serial logs, trace and waveform of a
// run that never went back, byte for byte. And the moves themselves land where they say.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <system_error>
#include <tuple>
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
#include "debug/address_view.h"
#include "debug/monitor.h"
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

// The scenarios of tests/scenarios, by name (exam2 for exam2.yaml), in order. Read when the
// tests are listed, so that each scenario is a test of its own: a process each, run side by
// side. No folder gives no names; the test below says so.
std::vector<std::string> scenario_names() {
    std::vector<std::string> v;
    std::error_code ec;
    for (fs::directory_iterator e(std::string(TESTS_DIR) + "/scenarios", ec), end; !ec && e != end; e.increment(ec))
        if (e->path().extension() == ".yaml") v.push_back(e->path().stem().string());
    std::sort(v.begin(), v.end());
    return v;
}

TEST(GoingBackScenarios, AreFound) {
    EXPECT_FALSE(scenario_names().empty()) << "no .yaml in " << TESTS_DIR << "/scenarios";
}

struct ContractCase {
    const char* name;
    std::uint64_t preempt_seed;
    std::uint64_t travel_seed;
};
void PrintTo(const ContractCase& c, std::ostream* os) { *os << c.name; }

class GoingBack : public ::testing::TestWithParam<std::tuple<ContractCase, std::string>> {};

TEST_P(GoingBack, TheScenarioLeavesTheFilesOfARunThatNeverWentBack) {
    const ContractCase& c = std::get<0>(GetParam());
    const std::string yaml = std::string(TESTS_DIR) + "/scenarios/" + std::get<1>(GetParam()) + ".yaml";
    exboard::BoardConfig config;
    config.preempt_seed = c.preempt_seed;
    if (config.preempt_seed) config.tick_jitter = 300;
    testdir::ScratchDir dir{"going-back"};
    const Files straight = run_scenario(yaml, config, {}, dir, "straight");
    const Files travelled = run_scenario(yaml, config, {true, c.travel_seed}, dir, "travelled");
    EXPECT_GT(travelled.jumps, 3);
    EXPECT_EQ(travelled.verdict, straight.verdict);
    EXPECT_EQ(difference(travelled.serial, straight.serial), "");
    EXPECT_EQ(difference(travelled.typed, straight.typed), "");
    EXPECT_EQ(difference(travelled.trace, straight.trace), "");
    EXPECT_EQ(difference(travelled.vcd, straight.vcd), "");
}

INSTANTIATE_TEST_SUITE_P(Board, GoingBack,
                         ::testing::Combine(::testing::Values(ContractCase{"plain", 0, 1}, ContractCase{"other_jumps", 0, 99},
                                                              ContractCase{"hostile_timing", 7, 5}),
                                            ::testing::ValuesIn(scenario_names())),
                         [](const ::testing::TestParamInfo<GoingBack::ParamType>& i) {
                             std::string name = std::string(std::get<0>(i.param).name) + "_" + std::get<1>(i.param);
                             for (char& ch : name)
                                 if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
                             return name;
                         });

// ---- back to an event, from the teaching monitor ------------------------------------------------

// EXAM.COM in Exam2 with "ab" typed and echoed, 60 s of history behind it, the board held.
struct MonitorAtExam2 {
    ExamBoard exam;
    Board& b = exam.board();
    std::unique_ptr<BoardHistory> history;
    exboard::AddressView view;
    exboard::Monitor monitor{b, view};
    std::vector<std::string> notices;
    vtime present = 0;
    MonitorAtExam2() {
        HistoryConfig hc;
        hc.span = b.time().from_seconds(60);
        hc.paced_by_host = false;
        history = std::make_unique<BoardHistory>(b, hc);
        history->on_notice([this](const std::string& n) { notices.push_back(n); });
        view.segment_base = exboard::segment_base(b.program_segment());
        monitor.set_history(history.get());
    }
    void start() {
        exam.start_exam2();
        const std::size_t m = exam.mark();
        exam.type_slowly("ab");
        ASSERT_TRUE(exam.run_until_text("AB", m));
        exam.run_ticks(20);
        b.hold();
        present = b.now();
    }
    // The last event of a kind before now, as the run's own probe saw it.
    const ProbeEvent* last(const std::function<bool(const ProbeEvent&)>& pick) const {
        const ProbeEvent* found = nullptr;
        for (const ProbeEvent& e : exam.events())
            if (e.when < present && pick(e)) found = &e;
        return found;
    }
    std::uint8_t opcode() const { return b.read_memory(exboard::real_linear(b.cpu().cs(), b.cpu().ip()), 1)[0]; }
};

bool is_out(std::uint8_t op) { return op == 0xE6 || op == 0xE7 || op == 0xEE || op == 0xEF; }

TEST(MonitorBack, ToTheLastIrqEoiPortWriteAndVectorChangeAndBackToThePresent) {
    MonitorAtExam2 m;
    m.start();
    if (::testing::Test::HasFatalFailure()) return;
    const std::string banner = m.exam.text_since(0);

    const ProbeEvent* irq = m.last([](const ProbeEvent& e) { return e.kind == ProbeKind::IrqLevel && e.irq == 4 && e.level; });
    ASSERT_NE(irq, nullptr);
    std::string out = m.monitor.run("back irq 4");
    EXPECT_TRUE(contains(out, "back at the last IRQ 4 raised: ")) << out;
    EXPECT_EQ(m.b.now(), irq->when) << out;
    EXPECT_TRUE(m.history->in_past());
    // What the terminal's status line says of the board meanwhile.
    EXPECT_EQ(m.b.hold_text().rfind("held in the board's history at ", 0), 0u) << m.b.hold_text();

    // Each from where the board now is: the write that acknowledged that IRQ came after it,
    // so the last one before here is an earlier one.
    const ProbeEvent* write = nullptr;
    for (const ProbeEvent& e : m.exam.events())
        if (e.when < m.b.now() && e.kind == ProbeKind::Io && e.write && e.port == 0x3F8) write = &e;
    ASSERT_NE(write, nullptr);
    out = m.monitor.run("back write 3F8h");
    EXPECT_TRUE(contains(out, "back at the last write to port 03F8h: ")) << out;
    EXPECT_EQ(m.b.now(), write->when - 1) << out;
    // The program's OUT, or NUVEK's gate for the console service that wrote it.
    EXPECT_TRUE(write->origin == Origin::Program ? is_out(m.opcode()) : m.opcode() == 0xCD) << out;

    const vtime here = m.b.now();
    const ProbeEvent* eoi = nullptr;
    for (const ProbeEvent& e : m.exam.events())
        if (e.when < here && e.kind == ProbeKind::Eoi) eoi = &e;
    ASSERT_NE(eoi, nullptr);
    out = m.monitor.run("back eoi");
    EXPECT_EQ(m.b.now(), eoi->when - 1) << out;
    EXPECT_TRUE(is_out(m.opcode())) << out;

    const ProbeEvent* vector = m.last([](const ProbeEvent& e) { return e.kind == ProbeKind::Vector && e.vector == 0x0C; });
    ASSERT_NE(vector, nullptr);
    out = m.monitor.run("back vector 0Ch");
    EXPECT_TRUE(contains(out, "back at the last change of vector 0Ch: ")) << out;
    // Before the change: the vector still holds what it held.
    EXPECT_EQ(m.b.now(), vector->when - 1) << out;
    EXPECT_NE(m.b.vector(0x0C), m.exam.program_entry("sio_rx_isr"));

    out = m.monitor.run("forward");
    EXPECT_TRUE(contains(out, "back at the present: ")) << out;
    EXPECT_EQ(m.b.now(), m.present);
    EXPECT_FALSE(m.history->in_past());
    EXPECT_EQ(m.b.vector(0x0C), m.exam.program_entry("sio_rx_isr"));
    EXPECT_EQ(m.exam.text_since(0), banner);
    EXPECT_TRUE(m.notices.empty());
}

TEST(MonitorBack, ByVirtualTimeAndToTheStart) {
    MonitorAtExam2 m;
    m.start();
    if (::testing::Test::HasFatalFailure()) return;
    std::string out = m.monitor.run("back 1.5s");
    EXPECT_EQ(out.rfind("back at ", 0), 0u) << out;
    EXPECT_TRUE(contains(out, " s (instruction " + std::to_string(m.present - m.b.time().from_seconds(1.5)) + ")")) << out;
    EXPECT_EQ(m.b.now(), m.present - m.b.time().from_seconds(1.5)) << out;
    out = m.monitor.run("back 500ms");
    EXPECT_EQ(m.b.now(), m.present - m.b.time().from_seconds(2.0)) << out;
    out = m.monitor.run("back 10m");
    EXPECT_TRUE(contains(out, "back to the start of the history, ")) << out;
    EXPECT_EQ(m.b.now(), m.history->start());
    EXPECT_EQ(m.monitor.run("back irq 4"), "no IRQ 4 raised in the history before now (it holds 0.000 s back); the board is where it was\n");
    EXPECT_EQ(m.b.now(), m.history->start());
    m.monitor.run("forward");
    EXPECT_EQ(m.b.now(), m.present);
    EXPECT_EQ(m.monitor.run("forward"), "the board is at the present already\n");
}

struct BadBack {
    const char* command;
    const char* says;
};
class MonitorBackRefuses : public ::testing::TestWithParam<BadBack> {};

TEST_P(MonitorBackRefuses, SayingWhatIsWrongAndStayingPut) {
    MonitorAtExam2 m;
    m.start();
    if (::testing::Test::HasFatalFailure()) return;
    const std::string out = m.monitor.run(GetParam().command);
    EXPECT_EQ(out.rfind(GetParam().says, 0), 0u) << out;
    EXPECT_EQ(out.back(), '\n');
    EXPECT_EQ(m.b.now(), m.present);
    EXPECT_FALSE(m.history->in_past());
}

INSTANTIATE_TEST_SUITE_P(
    Monitor, MonitorBackRefuses,
    ::testing::Values(
        BadBack{"back", "monitor: back irq N | back eoi | back write PORT | back vector N | back TIME (2.5s)"},
        BadBack{"back irq 9", "monitor: back irq takes an IRQ number, 0 to 7"},
        BadBack{"back irq", "monitor: back irq takes an IRQ number, 0 to 7"},
        BadBack{"back write 10000h", "monitor: back write takes a port, 0 to FFFFh (3F8h)"},
        BadBack{"back vector 100h", "monitor: back vector takes a vector, 0 to FFh (0Ch)"},
        BadBack{"back eoi now", "monitor: back eoi takes no arguments"},
        BadBack{"back 0s", "monitor: back irq N | back eoi | back write PORT | back vector N | back TIME (2.5s)"},
        BadBack{"back -3s", "monitor: back irq N | back eoi | back write PORT | back vector N | back TIME (2.5s)"},
        BadBack{"back 2 parsecs", "monitor: back irq N | back eoi | back write PORT | back vector N | back TIME (2.5s)"},
        BadBack{"forward now", "monitor: forward takes no arguments"},
        BadBack{"back irq 5", "no IRQ 5 raised in the history before now (it holds "}),
    [](const ::testing::TestParamInfo<BadBack>& i) { return std::to_string(i.index); });

TEST(MonitorBack, WithoutAHistoryItSaysSo) {
    ExamBoard exam;
    exboard::AddressView view;
    exboard::Monitor monitor(exam.board(), view);
    EXPECT_EQ(monitor.run("back 1s"), "monitor: back needs the board's history (exboard --history 60s, say)\n");
    EXPECT_EQ(monitor.run("forward"), "monitor: forward needs the board's history (exboard --history 60s, say)\n");
}

// A key typed in the past starts a new future there: the one that followed is dropped, said
// once, and the board runs on from there with the key.
TEST(MonitorBack, AKeyTypedInThePastStartsANewFuture) {
    MonitorAtExam2 m;
    m.start();
    if (::testing::Test::HasFatalFailure()) return;
    m.monitor.run("back 1s");
    const vtime then = m.b.now();
    const std::size_t mark = m.exam.mark();
    m.b.type("z");
    ASSERT_EQ(m.notices.size(), 1u);
    EXPECT_TRUE(contains(m.notices[0], "history: an input in the past starts a new future at ")) << m.notices[0];
    EXPECT_TRUE(contains(m.notices[0], "the 1.000000 s that followed it are dropped")) << m.notices[0];
    EXPECT_FALSE(m.history->in_past());
    EXPECT_EQ(m.history->present(), then);
    m.b.resume();
    ASSERT_TRUE(m.exam.run_until_text("Z", mark));
    // Going back into the new future and forward again gives it, not the old one.
    const vtime now = m.b.now();
    m.b.hold();
    m.monitor.run("back 0.5s");
    m.monitor.run("forward");
    EXPECT_EQ(m.b.now(), now);
    EXPECT_TRUE(contains(m.exam.text_since(mark), "Z"));
}

// The monitor finds port writes with no probe on the board (a plain session records nothing).
TEST(MonitorBack, FindsAPortWriteOnABoardNobodyRecords) {
    Board b;
    b.load_com(Board::read_com_file(EXAM_COM_PATH));
    HistoryConfig hc;
    hc.span = b.time().from_seconds(60);
    hc.paced_by_host = false;
    BoardHistory history(b, hc);
    exboard::AddressView view;
    exboard::Monitor monitor(b, view);
    monitor.set_history(&history);
    ASSERT_TRUE(b.run_until([&] { return contains(b.terminal_text(), special_opening()); }, 40 * b.time().cpu_ips));
    b.run_for(b.time().cpu_ips / 10);
    b.hold();
    const vtime last_byte = b.terminal().back().when;
    const std::string out = monitor.run("back write 3F8h");
    EXPECT_EQ(out.rfind("back at the last write to port 03F8h: ", 0), 0u) << out;
    // The last byte sent was written a frame before it had left.
    EXPECT_LT(b.now(), last_byte);
    EXPECT_GE(b.now(), last_byte - 2 * b.snapshot().serial[0].uart.frame_time);
}

}  // namespace

namespace {

// A program that prints without end: what it printed is kept once for all the snapshots, not
// once each, and no further back than the bound on it; an instant of the past shows the
// terminal's record as it was then (its last bytes, at their positions), the present as it is.
TEST(GoingBackRecord, APrintingProgramsRecordIsKeptOnceWithinItsBoundAndShownAsItWas) {
    Board b;
    std::string all;   // every byte as it came, from the run itself
    b.on_terminal_byte([&all](const exboard::TerminalByte& t) { all.push_back(static_cast<char>(t.byte)); });
    b.load_com(Board::read_com_file(PRINT_FOREVER_COM_PATH));
    HistoryConfig hc;
    hc.span = b.time().from_seconds(60);
    hc.paced_by_host = false;
    hc.max_output_since = 20'000;
    BoardHistory history(b, hc);
    b.run_for(b.time().from_seconds(120));
    b.hold();
    ASSERT_GT(all.size(), Board::TERMINAL_HISTORY + hc.max_output_since) << "the program printed too little to fill the record";
    const vtime present = b.now();
    // Shorter than the span: the bound on the output since the oldest snapshot holds it back.
    EXPECT_GT(history.start(), present - b.time().from_seconds(60));
    // Whole snapshots of the record (1 MiB each) would be far more than this.
    EXPECT_LT(history.memory_bytes(), std::size_t{8} << 20) << history.snapshots() << " snapshots";

    const auto as_it_was = [&](const char* where) {
        SCOPED_TRACE(where);
        const exboard::TerminalHistory& t = b.terminal();
        ASSERT_LE(t.size(), all.size());
        EXPECT_EQ(t.kept(), std::min<std::size_t>(t.size(), Board::TERMINAL_HISTORY));
        EXPECT_EQ(b.terminal_text(), all.substr(t.first(), t.kept()));
    };
    history.go_to({history.start(), false});
    as_it_was("at the start of the history");
    const std::size_t then = b.terminal().size();
    EXPECT_LE(all.size() - then, hc.max_output_since + 200);
    history.go_to({(history.start() + present) / 2, false});
    as_it_was("half way");
    EXPECT_GT(b.terminal().size(), then);
    history.to_present();
    as_it_was("at the present");
    EXPECT_EQ(b.terminal().size(), all.size());
}

}  // namespace
