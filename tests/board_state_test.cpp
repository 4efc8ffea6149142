// The board's state as a value, on the real EXAM.COM: read out in the middle of the sequence
// (a line half typed, bytes on the wire, the tick's next edge and a frame pending), the run
// goes on to the end with its serial log, trace and waveform recorded; put back, the run from
// there gives the same files byte for byte. Leaving any one part out of what is put back
// gives other files, so each part carries what the run goes on with.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <ostream>
#include <iterator>
#include <string>
#include <vector>

#include "automation/options.h"
#include "automation/recorders.h"
#include "board/board.h"
#include "board/board_state.h"
#include "exam_fixture.h"
#include "scratch_dir.h"

namespace {

using namespace examtest;
using exboard::BoardState;

// A scenario as a user's script has it: wait for a text, then type.
struct Step {
    std::string wait_for;
    std::string type;
};

std::vector<Step> sequence() {
    return {{special_opening(), "ab09\n"}, {"ab5>ab5>\r\n", "q"}, {exam2_opening(), "abc"},
            {"ABC", "q"},                  {exam2a_opening(), "abc\r"}, {"ABCabc\r\n", "q"}};
}

// Where a script stands: the next step, and the terminal position its text is looked for from.
struct Script {
    std::vector<Step> steps = sequence();
    std::size_t next = 0;
    std::size_t mark = 0;
};

std::string text_since(const Board& b, std::size_t from) {
    std::string s;
    const auto& t = b.terminal();
    for (std::size_t i = std::max(from, t.first()); i < t.size(); ++i) s.push_back(static_cast<char>(t[i].byte));
    return s;
}

// Runs the script's next step: false when its text does not come within a generous bound.
bool step(Board& b, Script& s) {
    const Step& st = s.steps.at(s.next);
    const std::size_t from = s.mark;
    if (!b.run_until([&] { return contains(text_since(b, from), st.wait_for); }, 40 * b.time().cpu_ips)) return false;
    s.mark = b.terminal().size();
    b.type(st.type);
    ++s.next;
    return true;
}

// What a run leaves behind from a point on, with the recorders a user's options attach.
struct Files {
    std::string serial, typed, trace, vcd;
    exboard::RunState end = exboard::RunState::NotLoaded;
    int exit_status = -1;
    bool finished = false;   // every step's text came
};

std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

Files run_to_end(Board& b, Script s, const testdir::ScratchDir& dir, const std::string& tag) {
    exboard::AutomationOptions o;
    o.serial_log_file = dir.path + "/" + tag + ".serial";
    o.serial_input_log_file = dir.path + "/" + tag + ".typed";
    o.trace_file = dir.path + "/" + tag + ".trace";
    o.trace_filter = "all";
    o.vcd_file = dir.path + "/" + tag + ".vcd";
    auto rec = exboard::Recorders::attach(b, o);
    Files f;
    f.finished = true;
    while (s.next < s.steps.size())
        if (!step(b, s)) {
            f.finished = false;
            break;
        }
    if (f.finished)
        b.run_until([&] { return b.state() != exboard::RunState::Running; }, 40 * b.time().cpu_ips);
    rec->finish(b.now());
    f.serial = slurp(o.serial_log_file);
    f.typed = slurp(o.serial_input_log_file);
    f.trace = slurp(o.trace_file);
    f.vcd = slurp(o.vcd_file);
    f.end = b.state();
    f.exit_status = b.exit_status();
    return f;
}

// "" when the two are the same; else where they part, by line, with the two lines.
std::string difference(const std::string& a, const std::string& b) {
    if (a == b) return "";
    std::size_t at = 0;
    while (at < a.size() && at < b.size() && a[at] == b[at]) ++at;
    const std::size_t line_start = a.rfind('\n', at == 0 ? 0 : at - 1);
    const std::size_t from = line_start == std::string::npos ? 0 : line_start + 1;
    const std::size_t line = static_cast<std::size_t>(std::count(a.begin(), a.begin() + from, '\n')) + 1;
    auto line_of = [from](const std::string& s) { return visible(s.substr(from, s.find('\n', from) - from).substr(0, 200)); };
    return "they part at byte " + std::to_string(at) + " of " + std::to_string(a.size()) + "/" +
           std::to_string(b.size()) + ", line " + std::to_string(line) + ":\n  " + line_of(a) + "\n  " + line_of(b);
}

bool same_files(const Files& a, const Files& b) {
    return a.finished == b.finished && a.serial == b.serial && a.typed == b.typed && a.trace == b.trace && a.vcd == b.vcd;
}

void expect_same(const Files& again, const Files& first) {
    EXPECT_EQ(again.finished, first.finished);
    EXPECT_EQ(again.end, first.end);
    EXPECT_EQ(again.exit_status, first.exit_status);
    EXPECT_EQ(difference(again.serial, first.serial), "") << "serial log";
    EXPECT_EQ(difference(again.typed, first.typed), "") << "serial input log";
    EXPECT_EQ(difference(again.trace, first.trace), "") << "trace";
    EXPECT_EQ(difference(again.vcd, first.vcd), "") << "waveform";
}

struct BoardStateTest : ::testing::Test {
    ExamBoard exam;
    Board& b = exam.board();
    Script script;
    testdir::ScratchDir dir{"board-state"};

    // On into Exam2 with "abc" typed: saved once the first byte has reached the UART and
    // the other two are on the wire.
    BoardState run_to_save_point() { return run_to(3, [this] { return b.typing_queued() == 2; }); }
    BoardState run_to(std::size_t steps, const std::function<bool()>& moment) {
        for (std::size_t i = 0; i < steps; ++i) EXPECT_TRUE(step(b, script));
        EXPECT_TRUE(b.run_until(moment, 40 * b.time().cpu_ips));
        return b.save_state();
    }
};

// The moments a state is read at: each holds something in flight that the rest of the run
// depends on.
struct SavePoint {
    const char* name;
    std::size_t steps;   // of the script, done before
    bool (*moment)(Board& b);
};

const SavePoint SAVE_POINTS[] = {
    {"Exam2, two bytes of a batch on the wire", 3, [](Board& b) { return b.typing_queued() == 2; }},
    // 'q' typed in Exam2: the program waits for its LED batch to end, then prints Exam2_A's
    // opening; saved half way through a line of it, a byte in the transmitter.
    {"Exam2_A's opening half sent", 4,
     [](Board& b) {
         const std::string t = text_since(b, b.terminal().size() > 20 ? b.terminal().size() - 20 : 0);
         return b.uart().transmitter_busy() && contains(t, "Exam2_A") && !contains(t, "\r\n\r\nExam2_A -----");
     }},
    {"ExamSpecial, the line half typed and echoed", 1,
     [](Board& b) { return b.typing_queued() == 3; }},
    // NUVEK's print service in the middle of the banner's string, the rest of it still its own.
    {"ExamSpecial's banner half sent by NUVEK", 0,
     [](Board& b) { return b.uart().transmitter_busy() && contains(text_since(b, 0), "ExamSpecial -"); }},
};

void PrintTo(const SavePoint& p, std::ostream* os) { *os << p.name; }

class BoardStateAt : public BoardStateTest, public ::testing::WithParamInterface<SavePoint> {};

TEST_P(BoardStateAt, PutBackTheRunGoesOnByteForByteAsItDid) {
    const BoardState saved = run_to(GetParam().steps, [this] { return GetParam().moment(b); });
    ASSERT_TRUE(b.tick().running());
    ASSERT_GE(b.scheduler().queued(), 2u);   // the tick's next edge and the frame on the line
    const Script at_save = script;
    const vtime saved_at = b.now();

    const Files first = run_to_end(b, at_save, dir, "first");
    ASSERT_TRUE(first.finished);
    ASSERT_EQ(first.end, exboard::RunState::Exited);
    EXPECT_TRUE(contains(first.serial, farewell()));

    b.restore_state(saved);
    EXPECT_EQ(b.now(), saved_at);
    expect_same(run_to_end(b, at_save, dir, "again"), first);
    EXPECT_GT(first.trace.size(), 10000u);   // a real stretch of the run, not a few lines
}

INSTANTIATE_TEST_SUITE_P(SavePoints, BoardStateAt, ::testing::ValuesIn(SAVE_POINTS),
                         [](const ::testing::TestParamInfo<SavePoint>& i) { return std::to_string(i.index); });

// Each part, left as it is at the end of the run while the rest is put back, makes the run
// from the save point another one: none of them is along for nothing.
// (Read at a moment where the part holds something the rest of the run needs.)
struct LeftOut {
    const char* name;
    SavePoint at;
    void (*swap)(BoardState& put_back, const BoardState& at_end);
};

const LeftOut LEFT_OUT[] = {
    {"scheduler", SAVE_POINTS[0], [](BoardState& s, const BoardState& e) { s.scheduler = e.scheduler; }},
    // One pending event alone: the tick's next edge (counter 0's), dropped from the queue.
    {"tick_edge_event", SAVE_POINTS[0],
     [](BoardState& s, const BoardState&) {
         const auto id = s.timers[0].counters_[0].edge;
         const auto key = s.scheduler.by_id_.at(id);
         s.scheduler.queue_.erase(key);
         s.scheduler.by_id_.erase(id);
     }},
    {"uart", SAVE_POINTS[1], [](BoardState& s, const BoardState& e) { s.uarts = e.uarts; }},
    {"uart_receiver", SAVE_POINTS[0], [](BoardState& s, const BoardState& e) { s.uarts = e.uarts; }},
    {"line", SAVE_POINTS[0], [](BoardState& s, const BoardState& e) { s.lines = e.lines; }},
    {"pic", SAVE_POINTS[0], [](BoardState& s, const BoardState& e) { s.pics = e.pics; }},
    {"tick", SAVE_POINTS[0], [](BoardState& s, const BoardState& e) { s.timers = e.timers; }},
    {"nuvek", SAVE_POINTS[3], [](BoardState& s, const BoardState& e) { s.nuvek = e.nuvek; }},
    {"ports", {"Exam2, the LED lit for a batch", 3, [](Board& b) { return b.led(); }},
     [](BoardState& s, const BoardState& e) { s.ports = e.ports; }},
    {"cpu", SAVE_POINTS[0], [](BoardState& s, const BoardState& e) { s.cpu = e.cpu; }},
    {"run_loop", SAVE_POINTS[0], [](BoardState& s, const BoardState& e) { s.run = e.run; }},
    {"terminal", SAVE_POINTS[0], [](BoardState& s, const BoardState& e) { s.terminal = e.terminal; }},
};

void PrintTo(const LeftOut& p, std::ostream* os) { *os << p.name << " at " << p.at.name; }

class BoardStateWithout : public BoardStateTest, public ::testing::WithParamInterface<LeftOut> {};

TEST_P(BoardStateWithout, APartLeftOutChangesTheRunFromThePutBackPoint) {
    const SavePoint& at = GetParam().at;
    const BoardState saved = run_to(at.steps, [&] { return at.moment(b); });
    const Script at_save = script;
    const Files first = run_to_end(b, at_save, dir, "first");
    ASSERT_TRUE(first.finished);
    const BoardState at_end = b.save_state();

    BoardState partial = saved;
    GetParam().swap(partial, at_end);
    b.restore_state(partial);
    const Files f = run_to_end(b, at_save, dir, "without");
    EXPECT_FALSE(same_files(f, first)) << "the run was the same without " << GetParam().name;
    // Put back whole, the same state gives the first run again.
    b.restore_state(saved);
    expect_same(run_to_end(b, at_save, dir, "again"), first);
}

INSTANTIATE_TEST_SUITE_P(Parts, BoardStateWithout, ::testing::ValuesIn(LEFT_OUT),
                         [](const ::testing::TestParamInfo<LeftOut>& i) { return std::string(i.param.name); });

// Under hostile timing the slices' lengths and the ticks' lateness are drawn as the run goes:
// the draws are part of the state, and put back they are drawn again the same.
TEST(BoardStateHostile, PutBackUnderHostileTimingTheRunGoesOnAsItDidWithTheSameDraws) {
    exboard::BoardConfig config;
    config.preempt_seed = 7;
    config.tick_jitter = 300;
    ExamBoard exam(config);
    Board& b = exam.board();
    testdir::ScratchDir dir{"board-state"};
    Script script;
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(step(b, script));
    ASSERT_TRUE(b.run_until([&] { return b.typing_queued() == 2; }, 40 * b.time().cpu_ips));
    const BoardState saved = b.save_state();
    const Files first = run_to_end(b, script, dir, "first");
    ASSERT_TRUE(first.finished);
    const BoardState at_end = b.save_state();

    b.restore_state(saved);
    expect_same(run_to_end(b, script, dir, "again"), first);

    // The draws left as they are at the end: other slices, other ticks.
    BoardState other_draws = saved;
    other_draws.run.rng = at_end.run.rng;
    b.restore_state(other_draws);
    EXPECT_FALSE(same_files(run_to_end(b, script, dir, "draws"), first));
}

// NUVEK's index of a thousand memory blocks, noted store by store, goes back with memory:
// blocks.com waits for a key between two calls; put back there, the rest of its calls give
// the same answers, and an MCB overwritten from outside after the put-back is seen as such.
TEST(BoardStateBlocks, PutBackAmongAThousandBlocksTheCallsAnswerAsTheyDid) {
    Board b;
    b.load_program(Board::read_program_file(std::string(DOS_PROGRAMS_DIR) + "/blocks.com"));
    testdir::ScratchDir dir{"board-state"};
    ASSERT_TRUE(b.run_until([&] { return contains(b.terminal_text(), "key? "); }, 50'000'000));
    const BoardState saved = b.save_state();
    const std::size_t mark = b.terminal().size();
    auto rest = [&](const std::string& tag, bool overwrite) {
        exboard::AutomationOptions o;
        o.trace_file = dir.path + "/" + tag + ".trace";
        o.trace_filter = "all";
        auto rec = exboard::Recorders::attach(b, o);
        if (overwrite) b.write_memory(0x1B000, {'X'});   // block 511's MCB, at 1B00h
        b.type("k");
        EXPECT_TRUE(b.run_until([&] { return b.state() != exboard::RunState::Running; }, 50'000'000));
        rec->finish(b.now());
        return text_since(b, mark) + slurp(o.trace_file);
    };
    const std::string first = rest("first", false);
    ASSERT_TRUE(contains(first, "ok 1BED\r\nerror 0008\r\nlargest 8412\r\n")) << first.substr(0, 300);
    b.restore_state(saved);
    EXPECT_EQ(difference(rest("again", false), first), "");
    b.restore_state(saved);
    const std::string broken = rest("broken", true);
    EXPECT_TRUE(contains(broken, "error 0007\r\nerror 0007\r\nlargest FFFF\r\n")) << broken.substr(0, 300);
}

// The program's debug registers and the breakpoints they make go back with the rest:
// breakpoints_wait.com sets an execute and a data breakpoint and waits for a key; read there
// and put back after the run (which turned them off), the key makes both fire again.
TEST(BoardStateDebugRegisters, PutBackWithTheProgramsBreakpointsOnTheyFireAsTheyDid) {
    Board b;
    b.load_program(Board::read_program_file(BREAKPOINTS_WAIT_COM_PATH));
    testdir::ScratchDir dir{"board-state"};
    ASSERT_TRUE(b.run_until([&] { return b.snapshot().cpu.waiting_in_service; }, 5'000'000));
    b.run_for(10'000);
    ASSERT_EQ(b.cpu().debug_register(7), 0x00500005u);
    const BoardState saved = b.save_state();
    const std::size_t mark = b.terminal().size();
    auto rest = [&](const std::string& tag) {
        exboard::AutomationOptions o;
        o.trace_file = dir.path + "/" + tag + ".trace";
        o.trace_filter = "all";
        auto rec = exboard::Recorders::attach(b, o);
        b.type("k");
        EXPECT_TRUE(b.run_until([&] { return b.state() != exboard::RunState::Running; }, 5'000'000));
        rec->finish(b.now());
        return std::make_pair(text_since(b, mark), slurp(o.trace_file));
    };
    const auto first = rest("first");
    ASSERT_EQ(first.first, "k2 DR1 DR0");
    ASSERT_EQ(b.cpu().debug_register(7) & 0xFF, 0u);
    b.restore_state(saved);
    EXPECT_EQ(b.cpu().debug_register(7), 0x00500005u);
    const auto again = rest("again");
    EXPECT_EQ(again.first, first.first);
    EXPECT_EQ(difference(again.second, first.second), "");
}

// A state the board cannot take is refused by name, and the board is unchanged: one read in
// another load of the program (after a restart), one whose queue holds an event that no part
// of this board handles.
TEST_F(BoardStateTest, AStateTheBoardCannotTakeIsRefusedAndTheBoardIsUnchanged) {
    const BoardState saved = run_to_save_point();
    BoardState foreign_event = saved;
    foreign_event.scheduler.queue_.emplace(exboard::SchedulerState::Key{b.now() + 10, 999999},
                                           exboard::SchedulerState::Queued{12345, 0});
    b.run_for(b.time().cpu_ips / 2);   // on from the save point: memory and time have moved
    const vtime later = b.now();
    const std::vector<std::uint8_t> memory_later = b.read_memory(0, 0x100000);
    ASSERT_TRUE(memory_later != saved.cpu.memory);
    try {
        b.restore_state(foreign_event);
        FAIL() << "a state with an event of kind 12345 was put back";
    } catch (const std::invalid_argument& e) {
        EXPECT_TRUE(contains(e.what(), "kind 12345")) << e.what();
    }
    EXPECT_EQ(b.now(), later);
    EXPECT_TRUE(b.read_memory(0, 0x100000) == memory_later) << "memory changed";

    b.restart();
    const vtime before = b.now();
    const std::vector<std::uint8_t> memory = b.read_memory(0, 0x100000);
    try {
        b.restore_state(saved);
        FAIL() << "a state of another load was put back";
    } catch (const exboard::CpuError& e) {
        EXPECT_TRUE(contains(e.what(), "another load of the program")) << e.what();
    }
    EXPECT_EQ(b.now(), before);
    EXPECT_TRUE(b.read_memory(0, 0x100000) == memory) << "memory changed";
    const std::size_t mark = b.terminal().size();
    EXPECT_TRUE(b.run_until([&] { return contains(text_since(b, mark), special_opening()); }, 40 * b.time().cpu_ips));
}

}  // namespace
