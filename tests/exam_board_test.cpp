// The board set-up and the LED, the texts, and whole runs of the real EXAM.COM from start to
// farewell, twice over for determinism.
#include <string>
#include <vector>

#include "exam_fixture.h"

namespace examtest {
namespace {

using exboard::I386exPortUnit;

struct PortWrite {
    std::uint16_t port;
    std::uint8_t value;
    bool operator==(const PortWrite& o) const { return port == o.port && value == o.value; }
};

std::ostream& operator<<(std::ostream& os, const PortWrite& w) {
    char b[32];
    std::snprintf(b, sizeof b, "%04X <- %02X", w.port, w.value);
    return os << b;
}

const std::vector<PortWrite> BOARD_SET_UP = {
    {I386exPortUnit::P1CFG, 0x00}, {I386exPortUnit::P1DIR, 0xEB}, {I386exPortUnit::P2DIR, 0x7F},
    {I386exPortUnit::P3CFG, 0x3E}, {I386exPortUnit::P3DIR, 0xBF}, {I386exPortUnit::P3LTC, 0xBF},
};

std::vector<PortWrite> port_unit_writes(ExamBoard& eb) {
    std::vector<PortWrite> v;
    for (const auto& w : eb.port_unit_writes()) v.push_back({w.port, static_cast<std::uint8_t>(w.value)});
    return v;
}

// ---- Board set-up --------------------------------------------------------------------------

TEST(ExamBoardSetUp, WritesItsSixRegistersInOrderAndNoOther) {
    ExamBoard eb;
    ASSERT_TRUE(eb.port_unit_writes().empty());
    eb->call("board_init", {});
    EXPECT_EQ(port_unit_writes(eb), BOARD_SET_UP);
    EXPECT_EQ(eb.global("port1_dir_shadow", 1), 0xEBu);
    EXPECT_EQ(eb.global("port3_latch_shadow", 1), 0xBFu);
    // The registers it leaves alone keep their reset values.
    EXPECT_EQ(eb->port_unit().reg(I386exPortUnit::P2CFG), 0x00);
    EXPECT_EQ(eb->port_unit().reg(I386exPortUnit::PINCFG), 0x00);
    EXPECT_EQ(eb->port_unit().reg(I386exPortUnit::P1LTC), 0xFF);
    EXPECT_EQ(eb->port_unit().reg(I386exPortUnit::P2LTC), 0xFF);
    EXPECT_FALSE(eb->led());
}

TEST(ExamBoardSetUp, IsTheRunsFirstPortWorkAndOnlyTheLatchIsWrittenAfter) {
    ExamBoard eb;
    eb.start_exam2();
    ASSERT_FALSE(HasFatalFailure());
    for (const char* b : {"ab", "c", "d"}) {
        eb.wait_early_in_pause();
        eb->type(b);
        eb.run_ticks(POLL_TICKS);
    }
    auto writes = port_unit_writes(eb);
    ASSERT_EQ(writes.size(), BOARD_SET_UP.size() + 3);
    EXPECT_EQ(std::vector<PortWrite>(writes.begin(), writes.begin() + 6), BOARD_SET_UP);
    // One toggle per batch, alternating from the set-up's 0xBF.
    EXPECT_EQ(writes[6], (PortWrite{I386exPortUnit::P3LTC, 0xFF}));
    EXPECT_EQ(writes[7], (PortWrite{I386exPortUnit::P3LTC, 0xBF}));
    EXPECT_EQ(writes[8], (PortWrite{I386exPortUnit::P3LTC, 0xFF}));
    // The set-up came before the tick hook, before any text.
    EXPECT_LT(eb.port_unit_writes()[5].when, eb.events_of(ProbeKind::Dos).front().when);
}

// ---- LED -----------------------------------------------------------------------------------

TEST(ExamLed, LightsOnTheFirstToggleAndGoesDarkOnTheSecond) {
    ExamBoard eb;
    eb->call("board_init", {});
    ASSERT_FALSE(eb->led());
    const std::size_t changes = eb.led_changes();
    eb->call("led_toggle", {});
    EXPECT_TRUE(eb->led());
    EXPECT_EQ(eb.port_unit_writes().back().value, 0xFF);
    EXPECT_EQ(eb.global("port3_latch_shadow", 1), 0xFFu);
    eb->call("led_toggle", {});
    EXPECT_FALSE(eb->led());
    EXPECT_EQ(eb.port_unit_writes().back().value, 0xBF);
    EXPECT_EQ(eb.global("port3_latch_shadow", 1), 0xBFu);
    ASSERT_EQ(eb.led_changes(), changes + 2);
    EXPECT_TRUE(eb->led_history()[changes].lit);
    EXPECT_FALSE(eb->led_history()[changes + 1].lit);
    // Two latch writes, nothing else in the unit written or read.
    EXPECT_EQ(eb.port_unit_writes().size(), BOARD_SET_UP.size() + 2);
    for (const auto& e : eb.events())
        if (e.kind == ProbeKind::Io && !e.write) EXPECT_FALSE(e.port >= 0xF800 && e.port <= 0xF8FF) << std::hex << e.port;
}

TEST(ExamLed, ToggleWritesTheWholeShadowNeverTheLatchReadBack) {
    ExamBoard eb;
    eb->call("board_init", {});
    // The latch now holds something else than the program's copy of it.
    eb->bus().out(I386exPortUnit::P3LTC, 1, 0x00);
    eb->write_global("port3_latch_shadow", 1, 0x12);
    eb->call("led_toggle", {});
    EXPECT_EQ(eb.port_unit_writes().back().port, I386exPortUnit::P3LTC);
    EXPECT_EQ(eb.port_unit_writes().back().value, 0x52);
    EXPECT_TRUE(eb->led());
    eb->call("led_toggle", {});
    EXPECT_EQ(eb.port_unit_writes().back().value, 0x12);
    EXPECT_FALSE(eb->led());
}

// ---- Texts ---------------------------------------------------------------------------------

class ExamText : public ::testing::TestWithParam<Text> {};

// Guards the literals the other tests compare against.
TEST_P(ExamText, HasItsByteCountInEucKr) {
    EXPECT_EQ(euc_kr(GetParam().utf8).size(), GetParam().euc_kr_bytes) << GetParam().utf8;
}

INSTANTIATE_TEST_SUITE_P(ExamTexts, ExamText,
                         ::testing::Values(texts::QUIT, texts::FAREWELL, texts::SPECIAL_BANNER, texts::SPECIAL_DIGITS,
                                           texts::EXAM2_BANNER, texts::SHOWN_AS_CAPITAL, texts::LED_PER_KEY,
                                           texts::EXAM2A_BANNER, texts::ALL_CAPITALS, texts::ENTER_SENDS_LINE,
                                           texts::EXAM1_BANNER, texts::EXAM1A_BANNER, texts::SHOWN_AS_NEXT,
                                           texts::ENTER_PRINTS_ALL));

// ---- Whole runs ----------------------------------------------------------------------------

// A user's session from power-on to the farewell: keys typed at fixed virtual times.
struct Session {
    std::vector<exboard::TerminalByte> terminal;
    std::vector<exboard::LedChange> leds;
    std::vector<ProbeEvent> port_writes;
    exboard::RunState state;
    int exit_status;
    vtime ended;
};

Session run_session(exboard::BoardConfig config = {}) {
    ExamBoard eb(config);
    const vtime p = eb.tick_period();
    // ExamSpecial: one key a human press apart.
    vtime t = 40 * p;
    for (char c : std::string("a1\nq")) {
        eb->type_at(t, std::string(1, c));
        t += HUMAN_KEY_TICKS * p;
    }
    // Exam2: a batch, then the quit key. Exam2_A: a line, then the quit key.
    t += 100 * p;
    for (const char* b : {"bc", "q"}) {
        eb->type_at(t, b);
        t += HUMAN_KEY_TICKS * p;
    }
    t += 100 * p;
    for (const char* b : {"de\r", "q"}) {
        eb->type_at(t, b);
        t += HUMAN_KEY_TICKS * p;
    }
    eb->run_until([&] { return eb->state() != exboard::RunState::Running; }, t + 200 * p);
    return {{eb->terminal().begin(), eb->terminal().end()},
            {eb->led_history().begin(), eb->led_history().end()},
            eb.port_unit_writes(),
            eb->state(),
            eb->exit_status(),
            eb->now()};
}

std::string bytes_of(const Session& s, const Origin* origin = nullptr) {
    std::string out;
    for (const auto& b : s.terminal)
        if (!origin || b.origin == *origin) out.push_back(static_cast<char>(b.byte));
    return out;
}

TEST(ExamWholeRun, ShowsExactlyTheTextsAndEchoesFromStartToFarewell) {
    Session s = run_session();
    ASSERT_EQ(s.state, exboard::RunState::Exited);
    EXPECT_EQ(s.exit_status, 0);
    const std::string expected = special_opening() + "a6" "a6\r\n" + exam2_opening() + "BC" + exam2a_opening() +
                                 "DE" "de\r\n" + farewell();
    EXPECT_EQ(visible(bytes_of(s)), visible(expected));
    Origin program = Origin::Program;
    EXPECT_EQ(visible(bytes_of(s, &program)), visible("de\r\n"));
    // Two batches in Exam2 (the one with the quit key too): lit, then dark, after set-up.
    ASSERT_GE(s.leds.size(), 2u);
    EXPECT_TRUE(s.leds[s.leds.size() - 2].lit);
    EXPECT_FALSE(s.leds.back().lit);
}

TEST(ExamWholeRun, SameKeysAtTheSameTimesGiveTheSameRun) {
    Session a = run_session(), b = run_session();
    ASSERT_EQ(a.state, exboard::RunState::Exited);
    ASSERT_EQ(a.terminal.size(), b.terminal.size());
    for (std::size_t i = 0; i < a.terminal.size(); ++i) {
        EXPECT_EQ(a.terminal[i].byte, b.terminal[i].byte) << "byte " << i;
        EXPECT_EQ(a.terminal[i].when, b.terminal[i].when) << "byte " << i;
        EXPECT_EQ(a.terminal[i].origin, b.terminal[i].origin) << "byte " << i;
    }
    ASSERT_EQ(a.leds.size(), b.leds.size());
    for (std::size_t i = 0; i < a.leds.size(); ++i) {
        EXPECT_EQ(a.leds[i].when, b.leds[i].when);
        EXPECT_EQ(a.leds[i].lit, b.leds[i].lit);
    }
    ASSERT_EQ(a.port_writes.size(), b.port_writes.size());
    for (std::size_t i = 0; i < a.port_writes.size(); ++i) {
        EXPECT_EQ(a.port_writes[i].when, b.port_writes[i].when);
        EXPECT_EQ(a.port_writes[i].value, b.port_writes[i].value);
    }
    EXPECT_EQ(a.ended, b.ended);
}

// Interrupts taken at arbitrary instruction boundaries and late ticks change the times, never
// what the user sees.
TEST(ExamWholeRun, HostileTimingChangesNoByte) {
    const Session calm = run_session();
    for (std::uint64_t seed : {1u, 7u, 12345u}) {
        exboard::BoardConfig config;
        config.preempt_seed = seed;
        config.tick_jitter = 2000;
        Session s = run_session(config);
        ASSERT_EQ(s.state, exboard::RunState::Exited) << "seed " << seed;
        EXPECT_EQ(visible(bytes_of(s)), visible(bytes_of(calm))) << "seed " << seed;
        // The timing did change.
        EXPECT_NE(s.ended, calm.ended) << "seed " << seed;
    }
}

}  // namespace
}  // namespace examtest
