// Going back with two boards on a cable: both boards' history is kept together, so jumps back
// at pseudo-random instants (to a random earlier instant, a few instructions back, to the start
// of the history, a little back then one step forward), each followed by the way forward to the
// present, leave both boards' serial logs, typed logs, traces and waveforms, the cable's notes
// and how each board ended byte for byte those of a run that never went back. Keys are typed
// on both boards during the run, so that each board's inputs are given again in the past.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "automation/options.h"
#include "automation/recorders.h"
#include "board/board.h"
#include "board/board_state.h"
#include "board/history.h"
#include "debug/address_view.h"
#include "debug/monitor.h"
#include "lab/lab.h"
#include "machine/cpu.h"
#include "machine/reg.h"
#include "scratch_dir.h"

namespace exboard {
namespace {

std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// "" when the two states are the same board; else the first part that differs.
std::string same_board(const BoardState& a, const BoardState& b) {
    if (a.cpu.memory != b.cpu.memory) return "memory";
    auto events = [](const BoardState& s) {
        std::vector<std::tuple<vtime, std::uint32_t, std::uint64_t>> v;
        for (const auto& [key, q] : s.scheduler.queue_) v.emplace_back(key.when, q.kind, q.arg);
        return v;
    };
    if (events(a) != events(b)) return "the scheduler's queue";
    if (a.scheduler.now_ != b.scheduler.now_) return "the scheduler's time";
    if (a.run.intr != b.run.intr) return "the CPU's INTR";
    if (a.run.last_if != b.run.last_if) return "IF as last sampled";
    if (a.run.interrupts != b.run.interrupts) return "the interrupts taken";
    if (a.terminal.size() != b.terminal.size() || a.terminal.first() != b.terminal.first()) return "the terminal";
    for (std::size_t i = 0; i < a.other_output.size(); ++i)
        if (a.other_output[i].size() != b.other_output[i].size()) return "what SIO" + std::to_string(i + 1) + " sent";
    return "";
}

std::vector<std::uint32_t> registers(Board& b) {
    std::vector<std::uint32_t> v;
    for (Reg r : {Reg::EAX, Reg::EBX, Reg::ECX, Reg::EDX, Reg::ESI, Reg::EDI, Reg::EBP, Reg::ESP, Reg::EFLAGS, Reg::CS,
                  Reg::SS, Reg::DS, Reg::ES, Reg::EIP})
        v.push_back(b.cpu().reg32(r));
    return v;
}

struct LabCase {
    const char* name;
    const char* first;
    const char* second;
    CablePorts ports;
    std::uint64_t seed;
};

struct LabFiles {
    std::string files[2][4];   // each board's serial log, typed log, trace, waveform
    std::string ends[2];
    std::vector<std::string> notes;
    int jumps = 0;
};

const char* const KINDS[] = {"serial log", "typed log", "trace", "waveform"};

LabFiles run_lab(const LabCase& c, bool travel, const testdir::ScratchDir& dir, const std::string& tag) {
    Board a, b;
    a.load_com(Board::read_com_file(c.first));
    b.load_com(Board::read_com_file(c.second));
    std::shared_ptr<Recorders> rec[2];
    std::string paths[2][4];
    Board* boards[2] = {&a, &b};
    for (int i = 0; i < 2; ++i) {
        AutomationOptions o;
        const std::string base = dir.path + "/" + tag + std::to_string(i + 1);
        o.serial_log_file = paths[i][0] = base + ".serial";
        o.serial_input_log_file = paths[i][1] = base + ".typed";
        o.trace_file = paths[i][2] = base + ".trace";
        o.trace_filter = "all";
        o.vcd_file = paths[i][3] = base + ".vcd";
        rec[i] = Recorders::attach(*boards[i], o);
    }
    Lab lab(a, b, c.ports);
    LabFiles f;
    std::unique_ptr<BoardHistory> history;
    if (travel) {
        HistoryConfig hc;
        hc.span = a.time().from_seconds(60);
        hc.interval = a.time().from_seconds(0.002);   // a run of some tens of milliseconds
        hc.paced_by_host = false;
        history = std::make_unique<BoardHistory>(a, hc);
        lab.keep_history(*history);
    }
    std::mt19937_64 rng(c.seed);
    const vtime ms = a.time().from_seconds(0.001);
    vtime next_jump = 2 * ms;
    bool typed_first = false;
    a.on_run([&] {
        if (a.state() != RunState::Running) return;
        // A key on the first board from a view between its slices.
        if (!typed_first && a.now() >= 7 * ms) {
            a.type(SIO0, "q");
            typed_first = true;
        }
        if (!history || a.now() < next_jump) return;
        next_jump = a.now() + ms / 2 + rng() % (3 * ms);
        const vtime now = a.now(), now2 = b.now();
        const BoardState before = a.save_state(), before2 = b.save_state();
        const std::vector<std::uint32_t> regs = registers(a), regs2 = registers(b);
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
        EXPECT_TRUE(history->in_past() || a.now() == now) << "jump " << kind << " at " << now;
        ++f.jumps;
        history->to_present();
        EXPECT_EQ(a.now(), now);
        EXPECT_EQ(b.now(), now2) << "jump " << kind << " at " << now;
        EXPECT_FALSE(history->in_past());
        EXPECT_EQ(same_board(before, a.save_state()), "") << "board 1, jump " << kind << " at " << now;
        EXPECT_EQ(same_board(before2, b.save_state()), "") << "board 2, jump " << kind << " at " << now;
        EXPECT_EQ(registers(a), regs) << "board 1, jump " << kind << " at " << now;
        EXPECT_EQ(registers(b), regs2) << "board 2, jump " << kind << " at " << now;
        a.resume();
    });
    // The front end's loop: a millisecond at a time, a key typed on the second board between two.
    for (int i = 0; i < 2000 && a.state() == RunState::Running; ++i) {
        if (i == 4) {
            lab.catch_up();
            b.type(SIO0, "xy");
        }
        lab.run_for(ms);
    }
    lab.run_second_on(a.time().from_seconds(2));
    for (int i = 0; i < 2; ++i) {
        rec[i]->finish(boards[i]->now());
        for (int k = 0; k < 4; ++k) f.files[i][k] = slurp(paths[i][k]);
        f.ends[i] = std::to_string(static_cast<int>(boards[i]->state())) + " " +
                    std::to_string(boards[i]->exit_status()) + " at " + std::to_string(boards[i]->now());
    }
    f.ends[1] += " " + lab.second_verdict();
    f.notes = lab.notes();
    return f;
}

class LabGoingBack : public ::testing::TestWithParam<LabCase> {};

TEST_P(LabGoingBack, BothBoardsLeaveTheFilesOfARunThatNeverWentBack) {
    testdir::ScratchDir dir{"lab-going-back"};
    const LabFiles straight = run_lab(GetParam(), false, dir, "straight");
    const LabFiles travelled = run_lab(GetParam(), true, dir, "travelled");
    EXPECT_GT(travelled.jumps, 3);
    // Both programs got their line across and ended by themselves.
    for (int i = 0; i < 2; ++i) {
        SCOPED_TRACE("board " + std::to_string(i + 1));
        EXPECT_NE(straight.files[i][0].find("got: "), std::string::npos) << straight.files[i][0];
        EXPECT_EQ(travelled.ends[i], straight.ends[i]);
        for (int k = 0; k < 4; ++k) {
            EXPECT_FALSE(straight.files[i][k].empty()) << KINDS[k];
            EXPECT_TRUE(travelled.files[i][k] == straight.files[i][k])
                << KINDS[k] << " differs:\n--- straight\n" << straight.files[i][k].substr(0, 4000)
                << "\n--- travelled\n" << travelled.files[i][k].substr(0, 4000);
        }
    }
    EXPECT_EQ(travelled.notes, straight.notes);
}

INSTANTIATE_TEST_SUITE_P(
    Lab, LabGoingBack,
    ::testing::Values(LabCase{"sio1", CABLE_TALK_COM_PATH, CABLE_TALK_COM_PATH, CablePorts{1, 1}, 1},
                      LabCase{"sio1_other_jumps", CABLE_TALK_COM_PATH, CABLE_TALK_COM_PATH, CablePorts{1, 1}, 77},
                      // Ends at different rates: the cable's notes, said once each way, stay so.
                      LabCase{"sio0_two_rates", CABLE_TALK_SIO0_COM_PATH, CABLE_TALK_SIO0_19200_COM_PATH,
                              CablePorts{0, 0}, 5}),
    [](const ::testing::TestParamInfo<LabCase>& i) { return std::string(i.param.name); });

// What the cable noticed is put back with the boards: at the start of the history it had said
// nothing yet, and at the present again what it had said.
TEST(LabGoingBack, TheCablesNotesAreThoseOfTheInstantShown) {
    Board a, b;
    a.load_com(Board::read_com_file(CABLE_TALK_SIO0_COM_PATH));
    b.load_com(Board::read_com_file(CABLE_TALK_SIO0_19200_COM_PATH));
    Lab lab(a, b, CablePorts{0, 0});
    HistoryConfig hc;
    hc.span = a.time().from_seconds(60);
    hc.paced_by_host = false;
    BoardHistory history(a, hc);
    lab.keep_history(history);
    lab.run_for(a.time().from_seconds(0.02));
    const std::vector<std::string> said = lab.notes();
    ASSERT_EQ(said.size(), 2u);
    const vtime now = a.now(), now2 = b.now();
    history.go_to({history.start(), false});
    EXPECT_TRUE(lab.notes().empty());
    EXPECT_EQ(b.now(), 0u);
    // Held in the past inside one of the first board's slices, the second is where the run had
    // it then, behind; the lab leaves it where the history put it.
    history.go_to({now / 2 + 1, false});
    const vtime there = b.now();
    EXPECT_LT(there, a.now());
    lab.catch_up();
    EXPECT_EQ(b.now(), there);
    history.to_present();
    EXPECT_EQ(lab.notes(), said);
    EXPECT_EQ(a.now(), now);
    EXPECT_EQ(b.now(), now2);
}

// The teaching monitor's back and forward on the first of two boards half way through their
// exchange: back to the first board's last write to SIO1 and to 1 ms of virtual time takes the
// second board back too (it is never ahead of the first), forward brings both to the present,
// and from there the run ends as a run that never went back: both boards print the line the
// other sent and end with status 0, at the same instants.
TEST(LabGoingBack, TheMonitorsBackAndForwardMoveBothBoards) {
    struct Ends {
        std::string text[2];
        vtime at[2] = {0, 0};
        int status[2] = {-1, -1};
    };
    const auto run = [](bool travel) {
        Board a, b;
        a.load_com(Board::read_com_file(CABLE_TALK_COM_PATH));
        b.load_com(Board::read_com_file(CABLE_TALK_COM_PATH));
        Lab lab(a, b, CablePorts{1, 1});
        HistoryConfig hc;
        hc.span = a.time().from_seconds(60);
        hc.paced_by_host = false;
        BoardHistory history(a, hc);
        lab.keep_history(history);
        AddressView view;
        view.segment_base = segment_base(a.program_segment());
        Monitor monitor(a, view);
        monitor.set_history(&history);
        // Half the line is across.
        lab.run_for(a.time().from_seconds(0.012));
        if (travel) {
            a.hold();
            const vtime now = a.now(), now2 = b.now();
            std::string out = monitor.run("back write 2F8h");
            EXPECT_NE(out.find("back at the last write to port 02F8h: "), std::string::npos) << out;
            EXPECT_TRUE(history.in_past());
            EXPECT_LT(a.now(), now);
            EXPECT_LE(b.now(), a.now());
            out = monitor.run("back 0.001s");
            EXPECT_TRUE(history.in_past()) << out;
            EXPECT_LE(b.now(), a.now()) << out;
            EXPECT_LT(b.now(), now2) << out;
            out = monitor.run("forward");
            EXPECT_NE(out.find("back at the present: "), std::string::npos) << out;
            EXPECT_EQ(a.now(), now);
            EXPECT_EQ(b.now(), now2);
            a.resume();
        }
        for (int i = 0; i < 200 && a.state() == RunState::Running; ++i) lab.run_for(a.time().from_seconds(0.01));
        lab.run_second_on(a.time().from_seconds(2));
        Ends e;
        Board* boards[2] = {&a, &b};
        for (int i = 0; i < 2; ++i) {
            e.text[i] = boards[i]->terminal_text();
            e.at[i] = boards[i]->now();
            e.status[i] = boards[i]->state() == RunState::Exited ? boards[i]->exit_status() : -1;
        }
        return e;
    };
    const Ends straight = run(false), travelled = run(true);
    for (int i = 0; i < 2; ++i) {
        SCOPED_TRACE("board " + std::to_string(i + 1));
        EXPECT_EQ(straight.status[i], 0);
        EXPECT_NE(straight.text[i].find("got: hello over the cable"), std::string::npos) << straight.text[i];
        EXPECT_EQ(travelled.text[i], straight.text[i]);
        EXPECT_EQ(travelled.at[i], straight.at[i]);
        EXPECT_EQ(travelled.status[i], straight.status[i]);
    }
}

}  // namespace
}  // namespace exboard
