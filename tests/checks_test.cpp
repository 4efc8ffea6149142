// The checks on the board: each classic mistake, made by a small program that makes exactly
// that one, gets exactly its report, at the instruction it is about; the correct program gets
// none; and the real EXAM.COM gets none in any of its experiments.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "board/board.h"
#include "checks/checks.h"
#include "exam_fixture.h"

namespace exboard {
namespace {

constexpr std::uint32_t PSP_LINEAR = 0x0800 * 16;
constexpr std::uint16_t MISTAKE = 0x102, HANDLER = 0x103;

std::string hex4_text(std::uint16_t v) {
    char b[8];
    std::snprintf(b, sizeof b, "%04X", v);
    return b;
}

std::string names(const Checks& c) {
    std::string s;
    for (const CheckReport& r : c.reports()) s += r.text() + "\n";
    return s.empty() ? "(none)" : s;
}

struct Mistake {
    const char* name;
    std::uint8_t number;
    const char* check;                  // the one report expected ("" for none)
    std::vector<std::uint8_t> code;     // the instruction at the report's place, when fixed
    const char* says;                   // words its sentence has
};

void PrintTo(const Mistake& m, std::ostream* os) { *os << m.name; }

// What each case makes of the program, run with two bytes typed a little apart.
struct MistakeRun {
    explicit MistakeRun(std::uint8_t number) {
        board.write_memory(PSP_LINEAR + MISTAKE, {number});
        const vtime frame = board.time().frame_time(13);
        board.type_at(board.now() + 20 * frame, "a");
        board.type_at(board.now() + 120 * frame, "b");
        board.run_until([&] { return board.state() != RunState::Running; }, board.time().cpu_ips);
    }
    std::vector<std::uint8_t> code_at(Place p, std::size_t n) const {
        return board.read_memory((static_cast<std::uint32_t>(p.cs) << 4) + p.ip, n);
    }
    std::uint16_t handler() const {
        const auto b = board.read_memory(PSP_LINEAR + HANDLER, 2);
        return static_cast<std::uint16_t>(b[0] | (b[1] << 8));
    }
    static Board& loaded(Board& b) {
        b.load_program(Board::read_program_file(INTERRUPT_MISTAKES_COM_PATH));
        return b;
    }
    Board board;
    Checks checks{loaded(board)};
};

class MistakeCheck : public ::testing::TestWithParam<Mistake> {};

TEST_P(MistakeCheck, GetsExactlyItsReportAtItsPlace) {
    const Mistake& m = GetParam();
    MistakeRun run(m.number);
    if (!*m.check) {
        EXPECT_EQ(run.checks.count(), 0u) << names(run.checks);
        EXPECT_EQ(run.board.state(), RunState::Exited);
        return;
    }
    ASSERT_EQ(run.checks.count(), 1u) << names(run.checks);
    const CheckReport& r = run.checks.reports().front();
    EXPECT_EQ(r.name, m.check);
    EXPECT_EQ(r.place.cs, 0x0800);
    if (!m.code.empty()) EXPECT_EQ(run.code_at(r.place, m.code.size()), m.code) << r.text();
    if (std::string(m.check) == "handler-no-iret") EXPECT_EQ(r.place.ip, run.handler()) << r.text();
    EXPECT_NE(r.sentence.find(m.says), std::string::npos) << r.text();
    EXPECT_GT(r.when, 0u);
    EXPECT_EQ(r.text().find("check " + std::string(m.check) + " at 0800:"), 0u) << r.text();
}

const std::uint8_t IRET = 0xCF;
INSTANTIATE_TEST_SUITE_P(
    Programs, MistakeCheck,
    ::testing::Values(
        Mistake{"Correct", 0, "", {}, ""},
        Mistake{"ChainsToTheOldHandler", 16, "", {}, ""},
        Mistake{"ChainsToAHandlerOfItsOwn", 17, "", {}, ""},
        Mistake{"NoEoi", 1, "eoi-missing", {IRET}, "IRQ4 still in service"},
        Mistake{"BxChanged", 2, "handler-clobbers", {IRET}, "EBX changed"},
        Mistake{"DsChanged", 3, "handler-clobbers", {IRET}, "DS changed"},
        Mistake{"PoppedTooMany", 4, "handler-stack", {IRET}, "2 bytes above"},
        Mistake{"PushedTooMany", 5, "handler-stack", {IRET}, "2 bytes more"},
        Mistake{"RetfForIret", 6, "handler-no-iret", {}, "without IRET"},
        Mistake{"SecondEoi", 7, "eoi-nothing", {0xE6, 0x20}, "no interrupt is in service"},
        Mistake{"EoiForIrq3", 8, "eoi-wrong-level", {0xE6, 0x20}, "specific EOI for IRQ3"},
        Mistake{"DosInHandler", 9, "dos-in-handler", {0xCD, 0x21}, "function 02h"},
        Mistake{"RbrReadTwice", 10, "rbr-empty-read", {0xEC}, "port 03F8h"},
        Mistake{"InterruptsOff", 11, "interrupts-off", {}, "while a request waits"},
        Mistake{"VectorNeverSet", 12, "vector-not-set", {0xE6, 0x21}, "vector 0Ch"},
        Mistake{"VectorNotPutBack", 13, "vector-not-restored", {0xCD, 0x21}, "vector 0Ch"},
        Mistake{"ThrNotWaitedFor", 14, "thr-overwrite", {0xEE}, "port 03F8h"},
        Mistake{"RbrNeverRead", 15, "overrun", {}, "port 03F8h"}),
    [](const ::testing::TestParamInfo<Mistake>& i) { return std::string(i.param.name); });

// ---- The same mistakes on SIO1 and through the slave controller -----------------------------

struct UnitMistake {
    const char* name;
    std::uint8_t number;
    const char* typed;                  // bytes typed on SIO1's line, 30 ms apart from 10 ms on
    const char* check;                  // the one report expected ("" for none)
    std::vector<std::uint8_t> code;     // the instruction at the report's place
    std::vector<const char*> says;      // words its sentence has
};

void PrintTo(const UnitMistake& m, std::ostream* os) { *os << m.name; }

struct UnitRun {
    explicit UnitRun(const UnitMistake& m) {
        board.write_memory(PSP_LINEAR + MISTAKE, {m.number});
        vtime at = board.time().from_seconds(0.010);
        for (const char* c = m.typed; *c; ++c, at += board.time().from_seconds(0.030))
            board.type_at(1, at, std::string(1, *c));
        board.run_until([&] { return board.state() != RunState::Running; }, board.time().from_seconds(3));
    }
    static Board& loaded(Board& b) {
        b.load_program(Board::read_program_file(UNIT_MISTAKES_COM_PATH));
        return b;
    }
    std::uint8_t byte_at(std::uint16_t offset) const { return board.read_memory(PSP_LINEAR + offset, 1)[0]; }
    Board board;
    Checks checks{loaded(board)};
};

class UnitMistakeCheck : public ::testing::TestWithParam<UnitMistake> {};

TEST_P(UnitMistakeCheck, GetsExactlyItsReportNamingItsUnit) {
    const UnitMistake& m = GetParam();
    UnitRun run(m);
    ASSERT_EQ(run.board.state(), RunState::Exited) << run.board.whereabouts();
    if (!*m.check) {
        EXPECT_EQ(run.checks.count(), 0u) << names(run.checks);
        EXPECT_EQ(run.byte_at(0x103), 2u) << "SIO1's bytes taken";
        EXPECT_GE(run.byte_at(0x104), 2u) << "counter 1's interrupts taken";
        return;
    }
    ASSERT_EQ(run.checks.count(), 1u) << names(run.checks);
    const CheckReport& r = run.checks.reports().front();
    EXPECT_EQ(r.name, m.check);
    EXPECT_EQ(r.place.cs, 0x0800);
    EXPECT_EQ(run.board.read_memory((static_cast<std::uint32_t>(r.place.cs) << 4) + r.place.ip, m.code.size()), m.code)
        << r.text();
    for (const char* w : m.says) EXPECT_NE(r.sentence.find(w), std::string::npos) << w << " in " << r.text();
}

const std::uint8_t IN_DX = 0xEC, OUT_DX = 0xEE, OUT_IMM = 0xE6;
INSTANTIATE_TEST_SUITE_P(
    Programs, UnitMistakeCheck,
    ::testing::Values(
        UnitMistake{"Correct", 0, "ab", "", {}, {}},
        UnitMistake{"Sio1VectorNeverSet", 1, "a", "vector-not-set", {OUT_IMM, 0x21}, {"IRQ3 (SIO1) was enabled", "vector 0Bh"}},
        UnitMistake{"SlaveVectorNeverSet", 2, "", "vector-not-set", {OUT_IMM, 0xA1},
                    {"IRQ10 (timer counter 1) was enabled", "vector 72h"}},
        UnitMistake{"Sio1RbrNeverRead", 3, "ab", "overrun", {}, {"SIO1 (port 02F8h)", "why irq 3"}},
        UnitMistake{"Sio1EoiToTheSlave", 4, "ab", "eoi-wrong-controller", {OUT_IMM, 0xA0},
                    {"the slave controller (port 0A0h)", "handler of IRQ3", "keeps IRQ3 in service", "out 20h, 20h"}},
        UnitMistake{"SlaveInterruptWithoutTheMastersEoi", 5, "", "eoi-missing", {0xCF},
                    {"handler of IRQ10", "master controller's IR2", "its EOI went to the slave only", "out 20h, 20h"}},
        UnitMistake{"SlaveInterruptWithoutTheSlavesEoi", 6, "ab", "eoi-slave-missing", {0xCF},
                    {"IRQ10 still in service at the slave", "out 0A0h, 20h before out 20h, 20h"}},
        UnitMistake{"SlaveEoiForTheWrongLevel", 7, "ab", "eoi-wrong-level", {OUT_IMM, 0xA0},
                    {"specific EOI for IRQ11", "IRQ10 is"}},
        UnitMistake{"Sio1RbrPolledWithoutLsr", 8, "ab", "rbr-empty-read", {IN_DX}, {"SIO1's RBR (port 02F8h)"}},
        UnitMistake{"Sio1ThrNotWaitedFor", 9, "ab", "thr-overwrite", {OUT_DX}, {"SIO1's THR (port 02F8h)"}},
        UnitMistake{"Sio1VectorNeverSetEnabledAtExpandedAddresses", 10, "a", "vector-not-set", {OUT_DX},
                    {"IRQ3 (SIO1) was enabled", "vector 0Bh"}}),
    [](const ::testing::TestParamInfo<UnitMistake>& i) { return std::string(i.param.name); });

// Where each of those mistakes stops the chain, said of the unit's own line.
TEST(WhyIrq, SaysWhereTheLinesOfSio1AndTheSlaveStop) {
    struct Case {
        std::uint8_t mistake;
        const char* typed;
        int irq;
        std::vector<const char*> says;
    };
    const Case cases[] = {
        {4, "ab", 3, {"device: the serial unit SIO1 (port 02F8h); a received byte waits in RBR", "ISR bit 3: 1",
                      "so: it stops here: IRQ3 is still in service: no EOI", "vector 0Bh -> 0800:"}},
        {6, "", 10, {"device: the timer, counter 1 (TMROUT1), mode 2, a rising edge every 0.010000 s",
                     "slave controller: initialised by NUVEK", "master controller, at its IR2",
                     "so: it stops here: IRQ10 is still in service at the slave controller", "vector 72h -> "}},
        {5, "a", 3, {"higher priority in service: IRQ2 (the slave controller's cascade)",
                     "so: it stops here: IRQ2 (the slave controller's cascade), of higher priority, is still in service"}},
        {5, "", 13, {"nothing on this board drives IRQ13", "IMR bit 5: 1, masked"}},
        {0, "", 2, {"device: the slave controller", "so: it stops here: the slave controller has no request"}},
    };
    for (const Case& c : cases) {
        Board board;
        board.load_program(Board::read_program_file(UNIT_MISTAKES_COM_PATH));
        board.write_memory(PSP_LINEAR + MISTAKE, {c.mistake});
        Checks checks(board);
        vtime at = board.time().from_seconds(0.010);
        for (const char* k = c.typed; *k; ++k, at += board.time().from_seconds(0.030)) board.type_at(1, at, std::string(1, *k));
        // In the middle of its wait, every mistake made.
        board.run_for(board.time().from_seconds(0.090));
        ASSERT_EQ(board.state(), RunState::Running);
        const std::string why = checks.why_irq(c.irq);
        for (const char* w : c.says) EXPECT_NE(why.find(w), std::string::npos) << "mistake " << int(c.mistake) << ": " << w << " in\n" << why;
    }
}

// Correct programs a course sets on SIO1 and the slave get no report, their set-up's emptying
// of a receive buffer with nothing in it included.
TEST(Checks, CorrectProgramsOnSio1AndTheSlaveGetNoReport) {
    {
        Board board;
        board.load_program(Board::read_program_file(SIO1_ECHO_COM_PATH));
        Checks checks(board);
        board.type_at(1, board.time().from_seconds(0.02), "hi");
        board.type_at(1, board.time().from_seconds(0.05), "q");
        board.run_until([&] { return board.state() != RunState::Running; }, board.time().from_seconds(5));
        ASSERT_EQ(board.state(), RunState::Exited);
        EXPECT_EQ(board.exit_status(), 0);
        EXPECT_EQ(checks.count(), 0u) << names(checks);
    }
    {
        Board board;
        board.load_program(Board::read_program_file(CABLE_TALK_COM_PATH));
        Checks checks(board);
        board.type_at(1, board.time().from_seconds(0.02), "back\r");
        board.run_until([&] { return board.state() != RunState::Running; }, board.time().from_seconds(20));
        ASSERT_EQ(board.state(), RunState::Exited);
        EXPECT_EQ(checks.count(), 0u) << names(checks);
    }
}

TEST(Checks, OneSwitchedOffByNameReportsNothingAndTheOthersStillDo) {
    {
        MistakeRun run(1);
        ASSERT_EQ(run.checks.count(), 1u);
    }
    Board board;
    board.load_program(Board::read_program_file(INTERRUPT_MISTAKES_COM_PATH));
    board.write_memory(PSP_LINEAR + MISTAKE, {1});
    Checks checks(board);
    checks.disable("eoi-missing");
    board.type_at(board.now() + 100'000, "ab");
    board.run_for(40 * board.time().tick_period());
    EXPECT_EQ(checks.count(), 0u) << names(checks);
    EXPECT_THROW(checks.disable("eoi-forgotten"), std::invalid_argument);
}

// A report made twice at one place is one report; those since a time are the later ones.
TEST(Checks, OncePerPlaceAndThoseSinceATime) {
    MistakeRun run(10);   // RBR read twice in each of two interrupts: one place
    ASSERT_EQ(run.checks.count(), 1u) << names(run.checks);
    const vtime when = run.checks.reports().front().when;
    EXPECT_EQ(run.checks.reports_since(when).size(), 1u);
    EXPECT_EQ(run.checks.reports_since(when + 1).size(), 0u);
    EXPECT_EQ(run.checks.reports_since(0).front().name, "rbr-empty-read");
}

TEST(Checks, ModesAreOffWarnOrError) {
    EXPECT_EQ(Checks::parse_mode("off"), ChecksMode::Off);
    EXPECT_EQ(Checks::parse_mode("warn"), ChecksMode::Warn);
    EXPECT_EQ(Checks::parse_mode("error"), ChecksMode::Error);
    try {
        Checks::parse_mode("loud");
        FAIL() << "a bad mode was taken";
    } catch (const std::invalid_argument& e) {
        EXPECT_NE(std::string(e.what()).find("\"loud\""), std::string::npos) << e.what();
    }
}

// ---- why irq -------------------------------------------------------------------------------

TEST(WhyIrq, NamesWhereTheChainStops) {
    // No EOI: after the first byte, IRQ4 stays in service and the second is held there.
    MistakeRun run(1);
    const std::string now = run.checks.why_irq(4);
    EXPECT_NE(now.find("a received byte waits in RBR"), std::string::npos) << now;
    EXPECT_NE(now.find("ISR bit 4: 1"), std::string::npos) << now;
    EXPECT_NE(now.find("so: it stops here: IRQ4 is still in service"), std::string::npos) << now;
    EXPECT_NE(now.find("vector 0Ch -> 0800:"), std::string::npos) << now;
    const std::string last = run.checks.why_irq_last(4);
    EXPECT_NE(last.find("not delivered yet"), std::string::npos) << last;
    EXPECT_NE(run.checks.why_irq(16).find("there is no IRQ16"), std::string::npos);
    EXPECT_NE(run.checks.why_irq(9).find("so: it stops here: no device is wired to IRQ9"), std::string::npos)
        << run.checks.why_irq(9);
}

// Every line the board has, through the slave and on SIO1 too: what drives it, where the chain
// stops (the slave's own EOI missing holds IRQ10 there), and the last request's fate.
TEST(WhyIrq, EveryLineOfBothControllers) {
    const struct {
        const char* program;
        double seconds;
        int irq;
        bool last;
        std::vector<const char*> says;
    } cases[] = {
        {SLAVE_TIMER_NO_SLAVE_EOI_COM_PATH, 0.030, 10, false,
         {"device: the timer, counter 1 (TMROUT1), mode 2, a rising edge every 0.010000 s (count 12500",
          "slave controller: initialised by NUVEK", "ISR bit 2: 1, in service", "master controller, at its IR2",
          "vector 72h -> 0800:",
          "so: it stops here: IRQ10 is still in service at the slave controller: no EOI was written since it was last taken"}},
        // The second request (at 20 ms) waits behind the first, still in service.
        {SLAVE_TIMER_NO_SLAVE_EOI_COM_PATH, 0.030, 10, true,
         {"IRQ10 was last raised at 0.020", "not delivered yet", "IRQ10 is still in service at the slave controller"}},
        {SLAVE_TIMER_NO_SLAVE_EOI_COM_PATH, 0.030, 2, false,
         {"device: the slave controller, whose requests (IRQ8-IRQ15) come to the master", "IMR bit 2: 0, not masked",
          "so: it stops here: the slave controller has no request to pass on"}},
        {SLAVE_TIMER_COM_PATH, 0.030, 10, true, {"IRQ10 was last raised at", "through vector 72h to 0800:"}},
        {SLAVE_TIMER_COM_PATH, 0.030, 11, false,
         {"device: the timer, counter 2 (TMROUT2)", "IMR bit 3: 1, masked", "vector 73h"}},
        {SIO1_ECHO_COM_PATH, 0.010, 3, false,
         {"device: the serial unit SIO1 (port 02F8h); no received byte", "IER 01h", "IMR bit 3: 0, not masked", "vector 0Bh -> 0800:",
          "so: it stops here: no byte has been received, so the serial unit does not ask"}},
        {SIO1_ECHO_COM_PATH, 0.010, 13, false, {"so: it stops here: no device is wired to IRQ13"}},
    };
    for (const auto& c : cases) {
        Board board;
        board.load_program(Board::read_program_file(c.program));
        Checks checks(board);
        board.run_for(board.time().from_seconds(c.seconds));
        ASSERT_EQ(board.state(), RunState::Running) << c.program;
        const std::string said = c.last ? checks.why_irq_last(c.irq) : checks.why_irq(c.irq);
        for (const char* part : c.says)
            EXPECT_NE(said.find(part), std::string::npos) << c.program << " IRQ" << c.irq << ": no \"" << part << "\" in:\n" << said;
    }
}

TEST(WhyIrq, TheLastRequestDeliveredNamesItsHandler) {
    MistakeRun run(0);
    ASSERT_EQ(run.board.state(), RunState::Exited);
    const std::string last = run.checks.why_irq_last(4);
    EXPECT_NE(last.find("delivered at"), std::string::npos) << last;
    EXPECT_NE(last.find("through vector 0Ch to 0800:" + hex4_text(run.handler())), std::string::npos) << last;
}

// ---- EXAM.COM makes none of these mistakes --------------------------------------------------

namespace exam {

using examtest::ExamBoard;
using examtest::HUMAN_KEY_TICKS;

// A user's session from power-on to the farewell, keys typed at fixed times (a batch in Exam2,
// a line in Exam2_A), then the two polling experiments called as the entry calls them.
void run_exam_session(BoardConfig config, const std::string& what) {
    ExamBoard eb(config);
    Checks checks(eb.board());
    const vtime p = eb.tick_period();
    vtime t = 40 * p;
    for (const char* k : {"a", "1", "\n", "q"}) {
        eb->type_at(t, k);
        t += HUMAN_KEY_TICKS * p;
    }
    t += 100 * p;
    for (const char* b : {"bc", "xyz", "q"}) {
        eb->type_at(t, b);
        t += HUMAN_KEY_TICKS * p;
    }
    t += 100 * p;
    for (const char* b : {"de\r", "fg\r", "q"}) {
        eb->type_at(t, b);
        t += HUMAN_KEY_TICKS * p;
    }
    eb->run_until([&] { return eb->state() != RunState::Running; }, t + 200 * p);
    ASSERT_EQ(eb->state(), RunState::Exited) << what;
    EXPECT_EQ(checks.count(), 0u) << what << ":\n" << names(checks);
}

TEST(ChecksOnExam, TheWholeSequenceGetsNoReport) { run_exam_session({}, "calm"); }

TEST(ChecksOnExam, TheWholeSequenceUnderHostileTimingGetsNoReport) {
    for (std::uint64_t seed : {1u, 7u, 12345u}) {
        BoardConfig config;
        config.preempt_seed = seed;
        config.preempt_max_slice = 40;
        config.tick_jitter = 2000;
        run_exam_session(config, "seed " + std::to_string(seed));
    }
}

TEST(ChecksOnExam, ThePollingExperimentsGetNoReport) {
    for (const char* routine : {"run_exam1", "run_exam1a"}) {
        ExamBoard eb;
        Checks checks(eb.board());
        examtest::set_up_like_entry(eb);
        const vtime p = eb.tick_period();
        // Keys one at a time and bursts faster than the loop polls (which lose bytes, as
        // polling does), and the line ended.
        vtime t = eb->now() + 20 * p;
        for (const char* k : {"a", "bc", "def", "\n", "q"}) {
            eb->type_at(t, k);
            t += 60 * p;
        }
        try {
            eb->call(routine, {}, t + 200 * p - eb->now());
        } catch (const std::exception& e) {
            ADD_FAILURE() << routine << ": " << e.what();
        }
        EXPECT_EQ(checks.count(), 0u) << routine << ":\n" << names(checks);
        EXPECT_GT(eb->overrun_count(), 0u) << routine << ": the bursts were all taken";
    }
}

// DOS's own ways with the Ctrl-Break vector are no mistake: a handler of INT 23h may return
// with RETF (its carry then says whether to end the program), and DOS puts the vector back
// from the PSP at the end, so a program need not.
TEST(Checks, AProgramsCtrlBreakHandlerReturningWithRetfAndLeftSetGetsNoReport) {
    for (const char* mode : {"i", "c", "s"}) {
        Board board;
        board.load_program(Board::read_program_file(std::string(DOS_PROGRAMS_DIR) + "/break.com"));
        Checks checks(board);
        board.type_at(board.time().from_seconds(0.05), std::string(mode) + "ab\x03cd\x03q");
        board.run_until([&] { return board.state() != RunState::Running; }, board.time().from_seconds(5));
        ASSERT_EQ(board.state(), RunState::Exited) << mode;
        EXPECT_EQ(checks.count(), 0u) << "mode " << mode << ":\n" << names(checks);
    }
}

// A slave controller's interrupt needs an EOI at each controller: the handler that writes only
// the master's gets exactly that report; the one that writes both gets none.
TEST(Checks, ASlaveInterruptEndedAtTheMasterOnlyIsReportedAndBothEoisAreNot) {
    struct Case { const char* program; const char* expected; };
    for (const Case& c : {Case{SLAVE_TIMER_COM_PATH, ""}, Case{SLAVE_TIMER_NO_SLAVE_EOI_COM_PATH, "eoi-slave-missing"}}) {
        Board board;
        board.load_program(Board::read_program_file(c.program));
        Checks checks(board);
        board.run_until([&] { return board.state() != RunState::Running; }, board.time().from_seconds(5));
        ASSERT_EQ(board.state(), RunState::Exited) << c.program;
        std::string got;
        for (const CheckReport& r : checks.reports()) got += std::string(got.empty() ? "" : " ") + r.name;
        EXPECT_EQ(got, c.expected) << names(checks);
        if (*c.expected) EXPECT_NE(checks.reports()[0].sentence.find("IRQ10"), std::string::npos) << names(checks);
    }
}

}  // namespace exam
}  // namespace
}  // namespace exboard
