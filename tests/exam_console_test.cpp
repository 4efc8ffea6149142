// ExamSpecial, the entry routine and the tick hook with its delay, on the real EXAM.COM.
#include <algorithm>
#include <string>
#include <vector>

#include "exam_fixture.h"
#include "machine/cpu.h"

namespace examtest {
namespace {

// ---- ExamSpecial: echo ---------------------------------------------------------------------

struct EchoCase {
    const char* name;
    std::string typed;     // keys, a human key-press apart
    std::string echoed;    // what the terminal shows after the opening
};

class ExamSpecialEcho : public ::testing::TestWithParam<EchoCase> {};

TEST_P(ExamSpecialEcho, ShowsEachKeyAsStored) {
    const EchoCase& c = GetParam();
    ExamBoard eb;
    eb.start_exam_special();
    std::size_t m = eb.mark();
    eb.type_slowly(c.typed);
    EXPECT_EQ(visible(eb.text_since(m)), visible(c.echoed));
    // Everything ExamSpecial shows goes through the console service.
    EXPECT_EQ(eb.console_since(m), eb.text_since(m));
    // Still in ExamSpecial: none of these ends it.
    EXPECT_FALSE(contains(eb.text_since(0), shown(texts::EXAM2_BANNER)));
}

INSTANTIATE_TEST_SUITE_P(
    ExamKeys, ExamSpecialEcho,
    ::testing::Values(
        // A digit's code goes up by 5: '0'-'4' become '5'-'9', '5'-'9' the bytes after '9'.
        EchoCase{"DigitsLow", "01234", "56789"},
        EchoCase{"DigitsHigh", "56789", ":;<=>"},
        // The bytes either side of the digits are no digits.
        EchoCase{"AroundDigits", "/:", "/:"},
        // Letters as typed: no raising to capitals here.
        EchoCase{"Letters", "azAZ", "azAZ"},
        EchoCase{"CapitalQ", "Q", "Q"},
        // CR is an ordinary character here: only LF ends a line.
        EchoCase{"CarriageReturn", "a\rb", "a\rb"},
        // Bytes 0x80-0xFF belong to no class.
        EchoCase{"HighBytes", std::string("\x80\xA1\xFF"), std::string("\x80\xA1\xFF")},
        // 'q' after other characters is a letter like any other.
        EchoCase{"QuitKeyInsideLine", "xq", "xq"}),
    [](const ::testing::TestParamInfo<EchoCase>& i) { return std::string(i.param.name); });

// ---- ExamSpecial: lines --------------------------------------------------------------------

class ExamSpecialLine : public ::testing::TestWithParam<EchoCase> {};

TEST_P(ExamSpecialLine, LfShowsTheStoredLineOnceMore) {
    const EchoCase& c = GetParam();
    ExamBoard eb;
    eb.start_exam_special();
    std::size_t m = eb.mark();
    eb.type_slowly(c.typed);
    EXPECT_EQ(visible(eb.text_since(m)), visible(c.echoed));
}

INSTANTIATE_TEST_SUITE_P(
    ExamLines, ExamSpecialLine,
    ::testing::Values(
        // The stored line's LF is written as CR LF.
        EchoCase{"TwoLetters", "ab\n", "ab" "ab\r\n"},
        // The line holds the digits as shown, already raised.
        EchoCase{"Digits", "12\n", "67" "67\r\n"},
        // A CR inside the line is stored and shown again with it.
        EchoCase{"CrInside", "a\rb\n", "a\rb" "a\rb\r\n"},
        EchoCase{"EmptyLine", "\n", "\r\n"},
        // Each ended line starts the next one from the beginning.
        EchoCase{"TwoLines", "ab\ncd\n", "ab" "ab\r\n" "cd" "cd\r\n"},
        EchoCase{"QuitKeyStored", "xq\n", "xq" "xq\r\n"}),
    [](const ::testing::TestParamInfo<EchoCase>& i) { return std::string(i.param.name); });

TEST(ExamSpecial, SeventyCharactersEndTheLineAndTheNextByteIsLost) {
    ExamBoard eb;
    eb.start_exam_special();
    std::string seventy;
    for (int i = 0; i < 70; ++i) seventy.push_back(static_cast<char>('a' + i % 26));
    // Typed fast: the console keeps the keys and the experiment takes one per loop turn.
    eb->type(seventy);
    std::size_t m = eb.mark();
    ASSERT_TRUE(eb.run_until_text(seventy, m, 75 * POLL_TICKS));
    EXPECT_EQ(visible(eb.text_since(m)), visible(seventy));
    eb.wait_early_in_pause();

    m = eb.mark();
    eb.type_slowly("Z");
    EXPECT_EQ(visible(eb.text_since(m)), visible(seventy + "\r\n"));
    // The line holds the 70 characters, then LF and NUL.
    auto line = eb->read_memory(eb.linear("line_buf"), 72);
    EXPECT_EQ(std::string(line.begin(), line.begin() + 70), seventy);
    EXPECT_EQ(line[70], '\n');
    EXPECT_EQ(line[71], '\0');

    // The 'Z' went nowhere: the next line starts empty.
    m = eb.mark();
    eb.type_slowly("b\n");
    EXPECT_EQ(visible(eb.text_since(m)), visible("b" "b\r\n"));
    EXPECT_FALSE(contains(eb.text_since(0), "Z"));
}

// ---- ExamSpecial: the quit key -------------------------------------------------------------

TEST(ExamSpecial, QuitKeyAtLineStartEndsItUnshown) {
    ExamBoard eb;
    eb.start_exam_special();
    std::size_t m = eb.mark();
    eb->type("q");
    ASSERT_TRUE(eb.run_until_text(shown(texts::EXAM2_BANNER), m, 2 * POLL_TICKS));
    // Nothing between the opening and the next experiment's banner: 'q' is not echoed.
    EXPECT_EQ(eb.text_since(m).find(shown(texts::EXAM2_BANNER)), 0u);
}

TEST(ExamSpecial, QuitKeyAfterAnEndedLineEndsIt) {
    ExamBoard eb;
    eb.start_exam_special();
    std::size_t m = eb.mark();
    eb.type_slowly("ab\nq");
    ASSERT_TRUE(eb.run_until_text(shown(texts::EXAM2_BANNER), m, 2 * POLL_TICKS));
    EXPECT_EQ(eb.text_since(m).find("ab" "ab\r\n" + shown(texts::EXAM2_BANNER)), 0u);
}

TEST(ExamSpecial, CapitalQNeverEndsIt) {
    ExamBoard eb;
    eb.start_exam_special();
    std::size_t m = eb.mark();
    eb.type_slowly("Q");
    eb.run_ticks(3 * POLL_TICKS);
    EXPECT_EQ(eb.text_since(m), "Q");
    // A 'q' now is inside the line: still no ending.
    eb.type_slowly("q");
    eb.run_ticks(3 * POLL_TICKS);
    EXPECT_EQ(eb.text_since(m), "Qq");
}

// ---- ExamSpecial: pace ---------------------------------------------------------------------

TEST(ExamSpecial, TakesOneKeyPerLoopTurn) {
    ExamBoard eb;
    eb.start_exam_special();
    std::size_t m = eb.mark();
    // Three keys in quick succession: all of them wait in the console before the next poll.
    eb->type("abc");
    ASSERT_TRUE(eb.run_until_text("abc", m, 4 * POLL_TICKS));
    const auto& t = eb->terminal();
    ASSERT_EQ(t.size(), m + 3);
    const vtime period = eb.tick_period();
    for (std::size_t i = m + 1; i < t.size(); ++i) {
        // One poll pause between two echoes: 51 ticks, not one tick less or more.
        vtime gap = t[i].when - t[i - 1].when;
        EXPECT_GT(gap, 51 * period - period / 10) << "between echo " << i - m - 1 << " and " << i - m;
        EXPECT_LT(gap, 51 * period + period / 10) << "between echo " << i - m - 1 << " and " << i - m;
    }
}

TEST(ExamSpecial, PausesFiftyOneTicksAfterEveryPoll) {
    ExamBoard eb;
    eb.start_exam_special();
    eb.run_ticks(6 * POLL_TICKS);
    // The idle polls are console status calls; between two of them come exactly 51 timer
    // interrupts.
    std::vector<vtime> polls;
    for (const auto& e : eb.dos_calls(0x0B)) polls.push_back(e.when);
    ASSERT_GE(polls.size(), 5u);
    for (std::size_t i = 1; i < polls.size(); ++i) {
        int ticks = 0;
        for (const auto& e : eb.events())
            if (e.kind == ProbeKind::Irq && e.irq == 0 && e.when > polls[i - 1] && e.when < polls[i]) ++ticks;
        EXPECT_EQ(ticks, 51) << "between poll " << i - 1 << " and poll " << i;
    }
    // No key, so no read.
    EXPECT_TRUE(eb.dos_calls(0x07).empty());
}

TEST(ExamSpecial, TouchesNeitherTheSerialUnitNorTheLed) {
    ExamBoard eb;
    eb.start_exam_special();
    // Accesses made by the program's own code (NUVEK's console handler reads the serial unit
    // from guest code too, and its timer handler writes the interrupt controller).
    std::vector<ProbeEvent> own;
    eb->add_probe([&](const ProbeEvent& e) {
        if (e.kind != ProbeKind::Io || eb->cpu().cs() != eb->psp_segment()) return;
        bool serial_unit = e.port >= 0x3F8 && e.port <= 0x3FF;
        bool port_unit = e.port >= 0xF800 && e.port <= 0xF8FF;
        if (serial_unit || port_unit) own.push_back(e);
    });
    std::size_t m = eb.mark();
    eb.type_slowly("ab\n1q\nq");
    ASSERT_TRUE(eb.run_until_text(exam2_opening(), m));
    // ExamSpecial had returned before Exam2's banner went out; Exam2's own set-up comes after.
    std::size_t banner = m + eb.text_since(m).find(exam2_opening());
    const vtime exam2_began = eb->terminal()[banner].when;
    int accesses = 0;
    for (const auto& e : own) {
        if (e.when >= exam2_began) continue;
        ++accesses;
        ADD_FAILURE() << "ExamSpecial " << (e.write ? "wrote" : "read") << " port " << std::hex << e.port;
    }
    EXPECT_EQ(accesses, 0);
    // And Exam2 does set the serial unit up, so the probe does see the program's accesses.
    eb.wait_early_in_pause();
    EXPECT_FALSE(own.empty());
    // The LED is dark since the board set-up and stays so.
    EXPECT_FALSE(eb->led());
    const auto first_call = eb.events_of(ProbeKind::Dos).front().when;
    for (const auto& change : eb->led_history()) EXPECT_LT(change.when, first_call);
}

// ---- The entry routine ---------------------------------------------------------------------

TEST(ExamEntry, SetsUpBoardThenTickHookBeforeTheFirstText) {
    ExamBoard eb;
    eb.start_exam_special();
    const auto& ev = eb.events();
    std::vector<const ProbeEvent*> order;
    for (const auto& e : ev)
        if (e.kind == ProbeKind::Dos || (e.kind == ProbeKind::Io && e.write && e.port >= 0xF800 && e.port <= 0xF8FF))
            order.push_back(&e);
    // Six port-unit writes, then get vector 0x1C, set vector 0x1C, then the first write.
    ASSERT_GE(order.size(), 9u);
    for (int i = 0; i < 6; ++i) EXPECT_EQ(order[i]->kind, ProbeKind::Io) << i;
    EXPECT_EQ(order[6]->kind, ProbeKind::Dos);
    EXPECT_EQ(order[6]->number, 0x35);
    EXPECT_EQ(order[6]->value & 0xFF, 0x1Cu);
    EXPECT_EQ(order[7]->kind, ProbeKind::Dos);
    EXPECT_EQ(order[7]->number, 0x25);
    EXPECT_EQ(order[7]->value & 0xFF, 0x1Cu);
    EXPECT_EQ(order[8]->kind, ProbeKind::Dos);
    EXPECT_EQ(order[8]->number, 0x40);

    EXPECT_EQ(eb->vector(0x1C), eb.program_entry("tick_hook"));
    std::uint32_t saved = eb.global("saved_tick_vector", 4);
    EXPECT_EQ(saved, far_arg(eb->nuvek_vector(0x1C)));
    // The opening is all that has been shown.
    EXPECT_EQ(visible(eb.text_since(0)), visible(special_opening()));
}

TEST(ExamEntry, PutsBothVectorsBackThenSaysFarewellLast) {
    ExamBoard eb;
    eb.start_exam2a();
    ASSERT_FALSE(::testing::Test::HasFatalFailure());
    eb.finish_from_exam2a();
    ASSERT_EQ(eb->state(), exboard::RunState::Exited);
    EXPECT_EQ(eb->exit_status(), 0);

    EXPECT_EQ(eb->vector(0x1C), eb->nuvek_vector(0x1C));
    EXPECT_EQ(eb->vector(0x0C), eb->nuvek_vector(0x0C));
    auto tick_changes = eb.vector_changes(0x1C);
    auto sio_changes = eb.vector_changes(0x0C);
    ASSERT_EQ(tick_changes.size(), 2u);
    ASSERT_FALSE(sio_changes.empty());
    // 0x0C goes back first, then 0x1C.
    EXPECT_LT(sio_changes.back().when, tick_changes.back().when);
    EXPECT_EQ(sio_changes.back().value, far_arg(eb->nuvek_vector(0x0C)));
    EXPECT_EQ(tick_changes.back().value, far_arg(eb->nuvek_vector(0x1C)));

    // Everything written to the terminal after the last vector change is the farewell, and
    // the farewell is the end of the terminal's record.
    // (The program's own writes to the serial unit count too: none may come after the vectors.)
    std::string after;
    for (const auto& e : eb.events())
        if (e.kind == ProbeKind::Io && e.write && e.port == 0x3F8 && e.when >= tick_changes.back().when)
            after.push_back(static_cast<char>(e.value));
    EXPECT_EQ(visible(after), visible(farewell()));
    std::string all = eb.text_since(0);
    ASSERT_GE(all.size(), farewell().size());
    EXPECT_EQ(visible(all.substr(all.size() - farewell().size())), visible(farewell()));
}

TEST(ExamEntry, RunsTheThreeExperimentsInOrderAndReturnsTheFarewellCount) {
    ExamBoard eb;
    const vtime p = eb.tick_period();
    const vtime t0 = eb->now();
    // One 'q' for each experiment, each typed once the one before has surely reached its loop.
    eb->type_at(t0 + 60 * p, "q");
    eb->type_at(t0 + 250 * p, "q");
    eb->type_at(t0 + 450 * p, "q");
    std::uint32_t result = eb->call("run_experiments", {}, 700 * p);
    EXPECT_EQ(result, 12u);
    // What the console was given; its last bytes are still on the line when the call returns
    // (running on would start the program afresh at its entry).
    std::string written;
    for (const auto& e : eb.events())
        if (e.kind == ProbeKind::Io && e.write && e.port == 0x3F8 && e.origin == Origin::Console)
            written.push_back(static_cast<char>(e.value));
    EXPECT_EQ(visible(written),
              visible(special_opening() + exam2_opening() + exam2a_opening() + farewell()));
}

// ---- Tick hook and delay, called inside the machine ----------------------------------------

struct DelayCase {
    std::int32_t n;
    std::uint16_t increments;   // of tick_counter while the call runs
};

class ExamDelay : public ::testing::TestWithParam<DelayCase> {};

TEST_P(ExamDelay, ReturnsOnTheTickAfterN) {
    const DelayCase& c = GetParam();
    ExamBoard eb;
    set_up_like_entry(eb);
    ASSERT_FALSE(::testing::Test::HasFatalFailure());
    // Start a little after a tick, so the first tick of the delay is not at once.
    eb->call("delay_ticks", {0});
    const vtime p = eb.tick_period();
    std::uint16_t before = static_cast<std::uint16_t>(eb.global("tick_counter", 2));
    vtime t0 = eb->now();
    eb->call("delay_ticks", {static_cast<std::uint32_t>(c.n)}, 200 * p);
    vtime took = eb->now() - t0;
    std::uint16_t after = static_cast<std::uint16_t>(eb.global("tick_counter", 2));
    EXPECT_EQ(static_cast<std::uint16_t>(after - before), c.increments);
    if (c.n < 0) {
        EXPECT_EQ(static_cast<std::int16_t>(eb.global("delay_counter", 2)), 0);
        EXPECT_LT(took, p / 10);
    } else {
        // delay_counter went past n by exactly one.
        EXPECT_EQ(static_cast<std::int16_t>(eb.global("delay_counter", 2)), c.n + 1);
        EXPECT_GT(took, static_cast<vtime>(c.n) * p);
        EXPECT_LE(took, static_cast<vtime>(c.n + 1) * p + p / 100);   // the return takes a few instructions
    }
}

INSTANTIATE_TEST_SUITE_P(ExamCounts, ExamDelay,
                         ::testing::Values(DelayCase{-32768, 0}, DelayCase{-1, 0}, DelayCase{0, 1},
                                           DelayCase{1, 2}, DelayCase{50, 51}),
                         [](const ::testing::TestParamInfo<DelayCase>& i) {
                             return i.param.n < 0 ? "Minus" + std::to_string(-i.param.n) : std::to_string(i.param.n);
                         });

// The hook only counts: acknowledging the timer is NUVEK's handler's job.
TEST(ExamDelay, TheTickHookLeavesTheInterruptControllerAlone) {
    ExamBoard eb;
    set_up_like_entry(eb);
    ASSERT_FALSE(HasFatalFailure());
    int own_writes = 0;
    eb->add_probe([&](const ProbeEvent& e) {
        if (e.kind == ProbeKind::Io && e.write && (e.port == 0x20 || e.port == 0x21) &&
            eb->cpu().cs() == eb->psp_segment())
            ++own_writes;
    });
    const std::uint16_t before = static_cast<std::uint16_t>(eb.global("tick_counter", 2));
    eb->call("delay_ticks", {10});
    EXPECT_EQ(static_cast<std::uint16_t>(eb.global("tick_counter", 2) - before), 11);
    EXPECT_EQ(own_writes, 0);
}

TEST(ExamDelay, WaitsForEverWithoutTheTickHook) {
    ExamBoard eb;
    eb->call("board_init", {});
    // Ticks come (NUVEK's timer runs) but nobody counts them for the program.
    EXPECT_THROW(eb->call("delay_ticks", {0}, 10 * eb.tick_period()), std::runtime_error);
    EXPECT_GE(eb->ticks_so_far(), 9u);
    EXPECT_EQ(eb.global("tick_counter", 2), 0u);
}

TEST(ExamTicks, ElapsedIsSafeAcrossTheWrap) {
    ExamBoard eb;
    set_up_like_entry(eb);
    ASSERT_FALSE(::testing::Test::HasFatalFailure());
    eb->call("delay_ticks", {0});   // just after a tick: the next one is a whole period away
    eb->write_global("tick_counter", 2, 65530);
    // From 65530 the real tick hook counts on through 0; the span of 10 is complete at 4.
    std::uint16_t expected_count = 65530;
    for (int step = 0; step < 12; ++step) {
        ASSERT_EQ(eb->call("tick_count", {}), expected_count);
        std::uint32_t elapsed = eb->call("ticks_elapsed", {65530, 10});
        ASSERT_EQ(eb->call("tick_count", {}), expected_count) << "a tick came during the calls";
        bool complete = expected_count >= 4 && expected_count < 65530;
        EXPECT_EQ(elapsed, complete ? 1u : 0u) << "tick_counter " << expected_count;
        eb->call("delay_ticks", {0});
        ++expected_count;
    }
    EXPECT_EQ(expected_count, 6);
}

struct ElapsedCase {
    std::uint16_t counter, since, span;
    std::uint32_t result;
};

class ExamTicksElapsed : public ::testing::TestWithParam<ElapsedCase> {};

TEST_P(ExamTicksElapsed, ComparesTheDistanceModulo65536) {
    const ElapsedCase& c = GetParam();
    ExamBoard eb;
    set_up_like_entry(eb);
    ASSERT_FALSE(::testing::Test::HasFatalFailure());
    eb->call("delay_ticks", {0});
    eb->write_global("tick_counter", 2, c.counter);
    EXPECT_EQ(eb->call("ticks_elapsed", {c.since, c.span}), c.result);
    EXPECT_EQ(eb.global("tick_counter", 2), c.counter);
}

INSTANTIATE_TEST_SUITE_P(ExamCases, ExamTicksElapsed,
                         ::testing::Values(ElapsedCase{3, 65530, 10, 0}, ElapsedCase{4, 65530, 10, 1},
                                           ElapsedCase{100, 100, 0, 1}, ElapsedCase{100, 100, 1, 0},
                                           ElapsedCase{101, 100, 1, 1}, ElapsedCase{65535, 0, 65535, 1},
                                           ElapsedCase{65534, 0, 65535, 0},
                                           // Behind `since`: nearly a whole wrap has passed.
                                           ElapsedCase{99, 100, 65535, 1}, ElapsedCase{99, 100, 50000, 1}));

}  // namespace
}  // namespace examtest
