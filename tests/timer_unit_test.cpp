// The timer unit and the slave interrupt controller on the board: the tick from counter 0 with
// its edges where a tick that starts with the board has them, and nasm-built programs a course
// would set, run on the board: the tick reprogrammed, a one-shot timed, a slave interrupt.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "automation/scenario.h"
#include "automation/session.h"
#include "automation/target.h"
#include "automation/vcd.h"
#include "automation_vcd_reader.h"
#include "board/board.h"
#include "board/board_state.h"
#include "board/tick_wire.h"
#include "devices/pic8259.h"
#include "devices/pit8254.h"
#include "machine/probe.h"

namespace exboard {
namespace {

std::vector<std::uint8_t> com(const char* path) { return Board::read_com_file(path); }

// Runs the board until its program ends (or `limit` of virtual time has gone).
void run_to_end(Board& b, vtime limit) {
    b.run_until([&] { return b.state() != RunState::Running; }, limit);
}

struct Edges {
    std::vector<std::pair<vtime, bool>> of[16];
    void watch(Board& b) {
        b.add_probe([this](const ProbeEvent& e) {
            if (e.kind == ProbeKind::IrqLevel && e.irq >= 0 && e.irq < 16) of[e.irq].emplace_back(e.when, e.level);
        });
    }
};

// IRQ0 is low from power-on; rising edge k comes k ticks after it and falls half a tick later,
// at every rate a board is run at, and again after a restart at an instant that is not a
// whole number of the timer's pulses.
TEST(TimerUnitTick, IrqZeroRisesOneTickAfterPowerOnAndEveryTickAfter) {
    struct Case { const char* what; std::uint64_t cpu_ips; std::uint32_t tick_hz; };
    const Case cases[] = {
        {"defaults", 5'000'000, 100},
        {"1 kHz", 5'000'000, 1000},
        {"slow board", 1000, 10},
        {"1 MIPS", 1'000'000, 100},
        {"fast board", 1'000'000'000, 100},
        {"one tick a second", 2000, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        BoardConfig config;
        config.time.cpu_ips = c.cpu_ips;
        config.time.tick_hz = c.tick_hz;
        Board b(config);
        Edges edges;
        edges.watch(b);
        b.load_com({0xFB, 0xF4, 0xEB, 0xFD});   // sti; l: hlt; jmp l
        const vtime period = config.time.cpu_ips / c.tick_hz;
        for (int run = 0; run < 2; ++run) {
            const vtime start = b.now();
            EXPECT_FALSE(b.tick().level());
            EXPECT_EQ(b.tick().next_rise(), start + period);
            b.run_for(5 * period + 3 * period / 4);
            std::vector<std::pair<vtime, bool>> expected;
            for (vtime k = 1; k <= 5; ++k) {
                expected.emplace_back(start + k * period, true);
                expected.emplace_back(start + k * period + period / 2, false);
            }
            std::vector<std::pair<vtime, bool>> got;   // this power-on's edges
            for (const auto& e : edges.of[0])
                if (e.first >= start) got.push_back(e);
            EXPECT_EQ(got, expected) << "powered on at " << start;
            EXPECT_EQ(b.ticks_so_far(), 5u);
            // Restarted a few instructions past a pulse of the timer's clock.
            b.run_for(3);
            b.restart();
        }
    }
}

// With --tick-jitter each rising edge reaches IR0 up to the jitter late (never early), and
// IR0 falls half a tick after it came; a jitter longer than half a tick makes a rise wait for
// the fall before it. The same seed gives the same edges.
TEST(TimerUnitTick, JitterMakesEachRiseLateByAtMostItsBound) {
    struct Case { const char* what; std::uint64_t cpu_ips; vtime jitter; };
    const Case cases[] = {
        {"5 MIPS, 20000", 5'000'000, 20'000},
        {"1 MIPS, 300", 1'000'000, 300},
        {"250k, longer than half a tick", 250'000, 2'400},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::pair<vtime, bool>> runs[2];
        for (auto& got : runs) {
            BoardConfig config;
            config.time.cpu_ips = c.cpu_ips;
            config.preempt_seed = 7;
            config.tick_jitter = c.jitter;
            Board b(config);
            b.add_probe([&](const ProbeEvent& e) {
                if (e.kind == ProbeKind::IrqLevel && e.irq == 0) got.emplace_back(e.when, e.level);
            });
            b.load_com({0xFB, 0xF4, 0xEB, 0xFD});   // sti; l: hlt; jmp l
            b.run_for(200 * config.time.tick_period());
            const vtime period = config.time.tick_period(), half = period / 2;
            ASSERT_GE(got.size(), 2 * 190u);
            EXPECT_EQ(b.ticks_so_far(), (got.size() + 1) / 2);
            bool late = false;
            vtime last_fall = 0;
            for (std::size_t i = 0; i + 1 < got.size(); i += 2) {
                const vtime nominal = (i / 2 + 1) * period;
                const auto [rise, up] = got[i];
                const auto [fall, down] = got[i + 1];
                ASSERT_TRUE(up && !down) << "edge " << i;
                EXPECT_GE(rise, nominal);
                EXPECT_LE(rise, std::max(nominal + c.jitter, last_fall)) << "rise " << i / 2 + 1;
                EXPECT_EQ(fall, rise + half);
                late = late || rise > nominal;
                last_fall = fall;
            }
            EXPECT_TRUE(late) << "no rise came late";
        }
        EXPECT_EQ(runs[0], runs[1]);
    }
}

// Counter 0 reprogrammed to 1 kHz: 1000 ticks are one second of virtual time (at the old
// 100 Hz they would be ten), each 5000 instructions (1250 pulses) after the one before.
TEST(TimerUnitPrograms, CounterZeroAtOneKilohertzCountsASecondInAThousandTicks) {
    Board b;
    Edges edges;
    edges.watch(b);
    b.load_com(com(TIMER_RATE_COM_PATH));
    run_to_end(b, b.time().from_seconds(20));
    ASSERT_EQ(b.state(), RunState::Exited) << b.whereabouts();
    EXPECT_EQ(b.exit_status(), 0);
    EXPECT_EQ(b.terminal_text(), "1000 ticks\r\n");
    // The control word takes TMROUT0 high at once (the first tick); 999 more come a
    // millisecond apart; then the line is printed.
    const double end = b.time().to_seconds(b.now());
    EXPECT_GE(end, 0.999);
    EXPECT_LT(end, 1.02);
    std::vector<vtime> rises;
    for (const auto& e : edges.of[0])
        if (e.second) rises.push_back(e.first);
    ASSERT_GE(rises.size(), 1000u);
    for (std::size_t k = 1; k + 1 < 1000; ++k) EXPECT_EQ(rises[k + 1] - rises[k], 5000u) << "tick " << k + 1;
}

// Mode 0 timed with the counter-latch command and polled with the read-back: what the
// program prints, one line each (four instructions a pulse).
TEST(TimerUnitPrograms, AModeZeroOneShotIsTimedWithTheLatchAndTheReadBack) {
    Board b;
    b.load_com(com(TIMER_ONESHOT_COM_PATH));
    run_to_end(b, b.time().from_seconds(5));
    ASSERT_EQ(b.state(), RunState::Exited) << b.whereabouts();
    EXPECT_EQ(b.exit_status(), 0);
    EXPECT_EQ(b.terminal_text(),
              // Counting, OUT low, the count loaded; LSB then MSB, mode 0, binary.
              "status=30\r\n"
              // The 1006 instructions between the two latch commands are 252 pulses here.
              "elapsed=00FC\r\n"
              // OUT high at terminal count.
              "status=B0\r\n"
              // Counted on through zero while NUVEK handed the status line to the UART:
              // nine frames of 5640 instructions, some 12700 pulses.
              "after=CE65\r\n");
}

// Counter 1's interrupts come through the slave's IR2 and the master's IR2 on vector 72h;
// without the slave's EOI, its IR2 stays in service and the second never comes.
TEST(SlaveController, CounterOneInterruptsNeedTheSlavesEoi) {
    struct Case { const char* what; const char* path; bool more_than_one; };
    const Case cases[] = {
        {"both EOIs", SLAVE_TIMER_COM_PATH, true},
        {"the master's EOI alone", SLAVE_TIMER_NO_SLAVE_EOI_COM_PATH, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Board b;
        std::vector<std::pair<int, int>> taken;   // (vector, irq) of each device interrupt
        b.add_probe([&](const ProbeEvent& e) {
            if (e.kind == ProbeKind::Irq && e.irq >= 0) taken.emplace_back(e.vector, e.irq);
        });
        b.load_com(com(c.path));
        run_to_end(b, b.time().from_seconds(5));
        ASSERT_EQ(b.state(), RunState::Exited) << b.whereabouts();
        EXPECT_EQ(b.exit_status(), 0);
        const std::string text = b.terminal_text();
        const std::string prefix = "slave interrupts: ";
        ASSERT_EQ(text.rfind(prefix, 0), 0u) << text;
        const int n = std::stoi(text.substr(prefix.size()));
        int slave = 0;
        for (const auto& [vector, irq] : taken)
            if (irq == 10) {
                EXPECT_EQ(vector, 0x72);
                ++slave;
            }
        EXPECT_EQ(slave, n) << "the program counted what the board delivered";
        if (c.more_than_one) EXPECT_GT(n, 1);
        else EXPECT_EQ(n, 1);
    }
}

// Each unit answers at its place in the DOS-compatible map and in the expanded I/O space
// alike: a register written through one reads back through the other.
TEST(TimerUnitPorts, EachUnitIsAtBothOfItsAddresses) {
    struct Case { const char* what; std::uint16_t write_at, read_at; };
    const Case cases[] = {
        {"master's IMR", 0xF021, 0x21},
        {"master's IMR, back", 0x21, 0xF021},
        {"slave's IMR", 0xF0A1, 0xA1},
        {"slave's IMR, back", 0xA1, 0xF0A1},
    };
    Board b;
    b.load_com({0xF4});
    std::uint8_t value = 0x5A;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        b.bus().out(c.write_at, 1, value, Origin::Program);
        EXPECT_EQ(b.bus().in(c.read_at, 1, Origin::Program), value);
        value = static_cast<std::uint8_t>(value + 0x11);
    }
    // Counter 1 programmed through F043h/F041h (LSB only, mode 0, count 99) and latched and
    // read through 43h/41h.
    b.bus().out(0xF043, 1, 0x50, Origin::Program);
    b.bus().out(0xF041, 1, 99, Origin::Program);
    b.run_for(4);   // the count is taken on the next pulse
    b.bus().out(0x43, 1, 0x40, Origin::Program);
    EXPECT_EQ(b.bus().in(0x41, 1, Origin::Program), 99);
    EXPECT_EQ(b.timer_unit().counter(1).mode, 0);
    EXPECT_EQ(b.snapshot().timer.counters[1].count, 99);
    EXPECT_EQ(b.snapshot().timer.counters[1].irq, 10);
}

// What the units accept but do not carry out is named in the board's diagnostics, once, with
// the unit it is about.
TEST(TimerUnitPorts, WhatIsNotModelledIsReportedWithItsUnit) {
    struct Case { const char* what; std::vector<std::pair<std::uint16_t, std::uint8_t>> writes; const char* says; };
    const Case cases[] = {
        {"timer mode 1", {{0x43, 0x72}, {0x41, 0x10}, {0x41, 0x00}}, "timer: mode 1"},
        {"timer BCD digit above 9", {{0x43, 0xB1}, {0x42, 0x0A}, {0x42, 0x00}}, "timer: a BCD count"},
        {"slave rotation", {{0xA0, 0xA0}}, "slave 8259A: priority rotation"},
        {"master rotation", {{0x20, 0xA0}}, "8259A: priority rotation"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Board b;
        b.load_com({0xF4});
        for (const auto& [port, value] : c.writes) b.bus().out(port, 1, value, Origin::Program);
        std::string all;
        for (const std::string& d : b.diagnostics()) all += d + "\n";
        EXPECT_EQ(all.rfind(c.says, 0), 0u) << all;
    }
}

// Read out in the middle of a program that uses the timer unit and the slave, and put back,
// the board runs on as it ran: the same output, the same interrupts at the same instants. And
// put back with the part the program relies on from the end of the run instead (counter 0
// back at 100 Hz, the slave's input masked again), it does not: that part is along.
TEST(TimerUnitState, PutBackMidwayTheRunGoesOnAsItDid) {
    struct Case { const char* what; const char* path; double at; const char* part; };
    const Case cases[] = {
        {"counter 2's one-shot counting", TIMER_ONESHOT_COM_PATH, 0.002, nullptr},
        {"counter 0 at 1 kHz", TIMER_RATE_COM_PATH, 0.5, "timer unit"},
        {"counter 1 through the slave", SLAVE_TIMER_COM_PATH, 0.0201, "controllers"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Board b;
        std::vector<std::pair<vtime, int>> taken;
        b.add_probe([&](const ProbeEvent& e) {
            if (e.kind == ProbeKind::Irq && e.irq >= 0) taken.emplace_back(e.when, e.irq);
        });
        b.load_com(com(c.path));
        b.run_for(b.time().from_seconds(c.at));
        ASSERT_EQ(b.state(), RunState::Running);
        const BoardState saved = b.save_state();
        const std::size_t taken_before = taken.size();
        const auto rest = [&] {
            run_to_end(b, b.time().from_seconds(20));
            std::vector<std::pair<vtime, int>> after(taken.begin() + static_cast<std::ptrdiff_t>(taken_before), taken.end());
            taken.resize(taken_before);
            return std::make_pair(b.terminal_text() + " at " + std::to_string(b.now()), after);
        };
        const auto first = rest();
        ASSERT_EQ(b.state(), RunState::Exited);
        const BoardState at_end = b.save_state();
        b.restore_state(saved);
        EXPECT_EQ(rest(), first);
        if (!c.part) continue;
        BoardState partial = saved;
        if (std::string(c.part) == "timer unit") partial.timers = at_end.timers;
        else partial.pics = at_end.pics;
        b.restore_state(partial);
        EXPECT_NE(rest(), first) << "without the " << c.part;
    }
}

// The counters' outputs on the slave are drawn in a waveform only once a program drives them,
// so that a program that leaves them alone (EXAM.COM) has the waveform it always had; counter
// 1's rate generator shows its one-pulse dip every 10 ms.
TEST(TimerUnitViews, TheWaveformGainsACountersLineOnceTheProgramDrivesIt) {
    struct Case { const char* what; const char* path; std::vector<const char*> drawn, not_drawn; };
    const Case cases[] = {
        {"counter 0 alone", TIMER_RATE_COM_PATH, {"irq0", "irq4"}, {"irq10", "irq11"}},
        {"counter 1 on the slave", SLAVE_TIMER_COM_PATH, {"irq0", "irq10"}, {"irq11"}},
        {"counter 2 on the slave", TIMER_ONESHOT_COM_PATH, {"irq0", "irq11"}, {"irq10"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Board b;
        b.load_com(com(c.path));
        VcdWriter vcd(b.time(), VcdInitial{b.led(), b.snapshot().serial[SIO0].uart.lsr}, b.now());
        b.add_probe([&](const ProbeEvent& e) { vcd.add(e); });
        run_to_end(b, b.time().from_seconds(20));
        std::ostringstream out;
        vcd.write(out, b.now());
        const testing::Waves w = testing::parse_vcd(out.str());
        for (const char* name : c.drawn) EXPECT_TRUE(w.id_of.count(name)) << name;
        for (const char* name : c.not_drawn) EXPECT_FALSE(w.id_of.count(name)) << name;
        if (std::string(c.path) == SLAVE_TIMER_COM_PATH) {
            std::vector<std::uint64_t> rises;
            for (const auto& [ns, v] : w.changes.at(w.id_of.at("irq10")))
                if (v == "1") rises.push_back(ns);
            ASSERT_GE(rises.size(), 3u);
            for (std::size_t k = 2; k < rises.size(); ++k) EXPECT_EQ(rises[k] - rises[k - 1], 10'000'000u);
        }
    }
}

}  // namespace
}  // namespace exboard

namespace exboard {
namespace {

// A grader's steps see the slave's lines: counter 1's interrupt is IRQ 10, taken into the
// program's handler and ended at the slave; the handler that forgets the slave's EOI has only
// its first taken.
TEST(TimerUnitScenario, StepsCountTheSlavesInterruptsAndEois) {
    const std::string yaml =
        "name: slave interrupts\n"
        "version: 1\n"
        "steps:\n"
        "  - wait-serial: 'slave interrupts: '\n"
        "  - expect-irq: {irq: 10, event: handled, min: 2}\n"
        "  - expect-eoi: {irq: 10, min: 2}\n"
        "  - expect-exit: 0\n";
    struct Case { const char* program; Verdict verdict; const char* says; };
    const Case cases[] = {
        {SLAVE_TIMER_COM_PATH, Verdict::Pass, "completed"},
        {SLAVE_TIMER_NO_SLAVE_EOI_COM_PATH, Verdict::Fail, "IRQ 10 was taken into the program's own handler once"},
    };
    for (const Case& c : cases) {
        Board board;
        board.load_program(Board::read_program_file(c.program));
        const Scenario scenario = parse_scenario(yaml, "slave.yaml", board.time());
        BoardTarget target(board);
        SessionConfig config;
        config.timeout = board.time().from_seconds(10);
        config.scenario = &scenario;
        const Outcome o = run_session(target, config, nullptr);
        EXPECT_EQ(o.verdict, c.verdict) << c.program << ": " << o.where << ": " << o.reason;
        EXPECT_NE(o.reason.find(c.says), std::string::npos) << o.reason;
    }
}

}  // namespace
}  // namespace exboard
