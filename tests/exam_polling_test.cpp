// Exam1 and Exam1_A and the polled serial unit, on the real EXAM.COM. The entry routine does
// not run these experiments, so each test makes the state it would leave (ports set up, tick
// hook installed) and calls the experiment by name, with the keys typed at set times while it
// runs.
#include <stdexcept>
#include <string>
#include <vector>

#include "devices/uart16450.h"
#include "exam_fixture.h"

namespace examtest {
namespace {

// Keys at least one poll pause apart, so each has a poll of its own.
constexpr std::uint64_t KEY_SPACING_TICKS = 55;
// The opening takes about 25 ticks to go out; the first key comes after the set-up.
constexpr std::uint64_t FIRST_KEY_TICKS = 60;

struct PollingRun {
    std::string console;   // after the opening
    std::string sent;      // bytes the program sent on the serial unit itself
    std::size_t led_changes = 0;
    std::size_t latch_writes = 0;
};

// Calls `routine` with each entry of `keys` typed on the line at its own time; an entry of
// several bytes arrives as one burst at line rate. Keys come a quarter period after a tick,
// well away from the polls, which follow the ticks closely.
PollingRun run_polling(ExamBoard& eb, const char* routine, const std::vector<std::string>& keys) {
    set_up_like_entry(eb);
    PollingRun r;
    if (::testing::Test::HasFatalFailure()) return r;
    const vtime p = eb.tick_period();
    const vtime base = (eb->now() / p + 1) * p + p / 4;
    for (std::size_t i = 0; i < keys.size(); ++i)
        eb->type_at(base + (FIRST_KEY_TICKS + i * KEY_SPACING_TICKS) * p, keys[i]);
    const std::size_t leds = eb.led_changes();
    const std::size_t writes = eb.port_unit_writes().size();
    const vtime limit = (FIRST_KEY_TICKS + (keys.size() + 2) * KEY_SPACING_TICKS) * p;
    try {
        eb->call(routine, {}, limit);
    } catch (const std::exception& e) {
        ADD_FAILURE() << e.what();
    }
    r.led_changes = eb.led_changes() - leds;
    for (std::size_t i = writes; i < eb.port_unit_writes().size(); ++i)
        if (eb.port_unit_writes()[i].port == exboard::I386exPortUnit::P3LTC) ++r.latch_writes;
    // What the program handed the serial unit: the last bytes are still on the line when the
    // call returns.
    std::string console, sent;
    for (const auto& e : eb.events()) {
        if (e.kind != ProbeKind::Io || !e.write || e.port != 0x3F8 || e.size != 1) continue;
        (e.origin == Origin::Console ? console : sent).push_back(static_cast<char>(e.value));
    }
    r.console = console;
    r.sent = sent;
    return r;
}

std::string after_opening(const std::string& console, const std::string& opening) {
    if (console.compare(0, opening.size(), opening) != 0) {
        ADD_FAILURE() << "the opening is not as expected: \"" << visible(console.substr(0, opening.size())) << "\"";
        return console;
    }
    return console.substr(opening.size());
}

std::vector<std::string> each_byte(const std::string& s) {
    std::vector<std::string> v;
    for (char c : s) v.emplace_back(1, c);
    return v;
}

// ---- Exam1 ---------------------------------------------------------------------------------

struct Exam1Case {
    const char* name;
    std::vector<std::string> keys;   // the last one ends the experiment
    std::string echo;
    std::size_t toggles;
    std::uint32_t overruns;
};

class Exam1Keys : public ::testing::TestWithParam<Exam1Case> {};

TEST_P(Exam1Keys, EchoesCapitalsAndTogglesForEachByte) {
    const Exam1Case& c = GetParam();
    ExamBoard eb;
    PollingRun r = run_polling(eb, "run_exam1", c.keys);
    EXPECT_EQ(visible(after_opening(r.console, exam1_opening())), visible(c.echo));
    EXPECT_EQ(r.sent, "");
    EXPECT_EQ(r.led_changes, c.toggles);
    EXPECT_EQ(r.latch_writes, c.toggles);
    EXPECT_EQ(eb->overrun_count(), c.overruns);
    // The serial unit's interrupts stay off throughout.
    EXPECT_EQ(eb->uart().ier(), 0);
}

INSTANTIATE_TEST_SUITE_P(
    ExamKeys, Exam1Keys,
    ::testing::Values(
        Exam1Case{"Letter", {"a", "q"}, "A", 1, 0},
        Exam1Case{"Digit", {"1", "q"}, "1", 1, 0},
        Exam1Case{"Classes", each_byte("azAZ09`{\x80\xFF" "q"), "AZAZ09`{\x80\xFF", 10, 0},
        Exam1Case{"CapitalQ", {"Q", "q"}, "Q", 1, 0},
        // An echoed LF goes out as CR LF.
        Exam1Case{"LineFeed", {"\n", "q"}, "\r\n", 1, 0},
        // No line here: 'q' ends it after other keys too, and is neither shown nor toggled.
        Exam1Case{"QuitAfterText", {"x", "y", "q"}, "XY", 2, 0},
        Exam1Case{"QuitAtOnce", {"q"}, "", 0, 0},
        // Two bytes within one pause: the second overwrites the first in the receive buffer.
        Exam1Case{"TwoInOnePause", {"ab", "q"}, "B", 1, 1},
        Exam1Case{"ThreeInOnePause", {"abc", "q"}, "C", 1, 2}),
    [](const ::testing::TestParamInfo<Exam1Case>& i) { return std::string(i.param.name); });

TEST(Exam1, LedLightsOnTheFirstKeyAndGoesDarkOnTheSecond) {
    ExamBoard eb;
    run_polling(eb, "run_exam1", {"a", "b", "q"});
    const auto& h = eb->led_history();
    ASSERT_GE(h.size(), 2u);
    EXPECT_TRUE(h[h.size() - 2].lit);
    EXPECT_FALSE(h[h.size() - 1].lit);
    EXPECT_FALSE(eb->led());
}

// ---- Exam1_A -------------------------------------------------------------------------------

struct Exam1aCase {
    const char* name;
    std::vector<std::string> keys;
    std::string echo;
    std::string sent;
    std::size_t toggles;
};

class Exam1aKeys : public ::testing::TestWithParam<Exam1aCase> {};

TEST_P(Exam1aKeys, EchoesTheNextCharacterAndSendsTheLineOnLf) {
    const Exam1aCase& c = GetParam();
    ExamBoard eb;
    PollingRun r = run_polling(eb, "run_exam1a", c.keys);
    EXPECT_EQ(visible(after_opening(r.console, exam1a_opening())), visible(c.echo));
    EXPECT_EQ(visible(r.sent), visible(c.sent));
    EXPECT_EQ(r.led_changes, c.toggles);
    EXPECT_EQ(r.latch_writes, c.toggles);
    EXPECT_EQ(eb->overrun_count(), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    ExamKeys, Exam1aKeys,
    ::testing::Values(
        Exam1aCase{"TwoLetters", each_byte("ab\nq"), "bc\r\n", "ab\r\n", 3},
        // The byte after, modulo 256; the line keeps the bytes as typed.
        Exam1aCase{"NextCharacter", each_byte(std::string("azQ0\x7F\xFF\nq")), std::string("b{R1\x80\x00\r\n", 8),
                   std::string("azQ0\x7F\xFF\r\n"), 7},
        // CR is stored and shown as 0x0E; the line goes out only up to it.
        Exam1aCase{"CarriageReturnInside", each_byte("a\rb\nq"), "b\x0E" "c\r\n", "a\r\n", 4},
        Exam1aCase{"QuitKeyInsideLine", each_byte("xq\nq"), "yr\r\n", "xq\r\n", 3},
        Exam1aCase{"CapitalQAtLineStart", each_byte("Q\nq"), "R\r\n", "Q\r\n", 2},
        Exam1aCase{"EmptyLine", each_byte("\nq"), "\r\n", "\r\n", 1},
        Exam1aCase{"TwoLines", each_byte("a\nb\nq"), "b\r\nc\r\n", "a\r\nb\r\n", 4},
        Exam1aCase{"QuitAtOnce", {"q"}, "", "", 0}),
    [](const ::testing::TestParamInfo<Exam1aCase>& i) { return std::string(i.param.name); });

TEST(Exam1A, TheConsoleLineEndComesBeforeTheSentLine) {
    ExamBoard eb;
    run_polling(eb, "run_exam1a", each_byte("ab\nq"));
    std::string order, bytes;
    for (const auto& e : eb.events()) {
        if (e.kind != ProbeKind::Io || !e.write || e.port != 0x3F8 || e.size != 1) continue;
        order += e.origin == Origin::Console ? 'C' : 'P';
        bytes.push_back(static_cast<char>(e.value));
    }
    ASSERT_GE(order.size(), 8u);
    EXPECT_EQ(order.substr(order.size() - 8), "CCCCPPPP");
    EXPECT_EQ(visible(bytes.substr(bytes.size() - 8)), visible("bc\r\nab\r\n"));
}

TEST(Exam1A, SeventyCharactersThenAnyByteSendsTheLineAndLosesTheByte) {
    ExamBoard eb;
    std::string seventy, next;
    for (int i = 0; i < 70; ++i) {
        seventy.push_back(static_cast<char>('a' + i % 26));
        next.push_back(static_cast<char>('a' + i % 26 + 1));
    }
    PollingRun r = run_polling(eb, "run_exam1a", each_byte(seventy + "Z\nq"));
    EXPECT_EQ(visible(after_opening(r.console, exam1a_opening())), visible(next + "\r\n" "\r\n"));
    EXPECT_EQ(visible(r.sent), visible(seventy + "\r\n" "\r\n"));
    EXPECT_EQ(r.led_changes, 72u);
    auto line = eb->read_memory(eb.linear("line_buf"), 2);
    EXPECT_EQ(line[0], '\r');
    EXPECT_EQ(line[1], '\0');
}

// ---- The serial unit, polled ---------------------------------------------------------------

TEST(ExamPolledSerial, SetUpWritesItsRegistersInOrderAndReadsNothing) {
    ExamBoard eb;
    std::vector<ProbeEvent> seen;
    eb->add_probe([&](const ProbeEvent& e) {
        if (e.kind == ProbeKind::Io && e.origin == Origin::Program && e.port >= 0x3F8 && e.port <= 0x3FF)
            seen.push_back(e);
    });
    eb->call("sio_init_polled", {});
    struct Write { std::uint16_t port; std::uint8_t size; std::uint32_t value; };
    const std::vector<Write> expected = {{0x3F9, 1, 0x00}, {0x3FB, 1, 0x80}, {0x3F8, 2, 13}, {0x3FB, 1, 0x03},
                                         {0x3F9, 1, 0x00}};
    ASSERT_EQ(seen.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_TRUE(seen[i].write) << "step " << i;
        EXPECT_EQ(seen[i].port, expected[i].port) << "step " << i;
        EXPECT_EQ(seen[i].size, expected[i].size) << "step " << i;
        EXPECT_EQ(seen[i].value, expected[i].value) << "step " << i;
    }
    EXPECT_EQ(eb->uart().ier(), 0);
    EXPECT_EQ(eb->uart().divisor(), 13);
    EXPECT_EQ(eb->uart().lcr(), 0x03);
}

TEST(ExamPolledSerial, ReadyReportsTheStatusAndTheByteReadsTheRegisterAsItIs) {
    ExamBoard eb;
    set_up_like_entry(eb);
    ASSERT_FALSE(HasFatalFailure());
    eb->call("sio_init_polled", {});
    EXPECT_EQ(eb->call("sio_rx_ready", {}), 0u);
    eb->type("k");
    eb->call("delay_ticks", {1});   // long enough for the frame to arrive
    EXPECT_EQ(eb->call("sio_rx_ready", {}), 1u);
    EXPECT_EQ(eb->call("sio_rx_byte", {}), static_cast<std::uint32_t>('k'));
    EXPECT_EQ(eb->call("sio_rx_ready", {}), 0u);
    // Nothing waiting, and the register still holds the last byte.
    EXPECT_EQ(eb->call("sio_rx_byte", {}), static_cast<std::uint32_t>('k'));
}

struct TxLineCase {
    const char* name;
    std::string buffer;
    std::string sent;
};

class ExamTxLine : public ::testing::TestWithParam<TxLineCase> {};

TEST_P(ExamTxLine, SendsUpToTheFirstCrThenCrLf) {
    const TxLineCase& c = GetParam();
    ExamBoard eb;
    std::vector<std::uint8_t> buf(c.buffer.begin(), c.buffer.end());
    ASSERT_LE(buf.size(), eb.symbol_size("line_buf"));
    eb->write_memory(eb.linear("line_buf"), buf);
    std::string sent;
    eb->add_probe([&](const ProbeEvent& e) {
        if (e.kind == ProbeKind::Io && e.write && e.port == 0x3F8 && e.origin == Origin::Program)
            sent.push_back(static_cast<char>(e.value));
    });
    eb->call("sio_tx_line", {eb->global_offset("line_buf")});
    EXPECT_EQ(visible(sent), visible(c.sent));
}

INSTANTIATE_TEST_SUITE_P(
    ExamBuffers, ExamTxLine,
    ::testing::Values(TxLineCase{"TwoLetters", std::string("ab\r\0", 4), "ab\r\n"},
                      TxLineCase{"CrFirst", std::string("\r\0x", 3), "\r\n"},
                      TxLineCase{"NulBeforeCr", std::string("a\0b\r\0", 5), std::string("a\0b\r\n", 5)},
                      // No CR among the first 80 bytes: those 80 go out with no line end.
                      TxLineCase{"NoCrInEighty", std::string(80, 'x') + "\r", std::string(80, 'x')},
                      TxLineCase{"CrAtSeventyNine", std::string(79, 'y') + "\r", std::string(79, 'y') + "\r\n"}),
    [](const ::testing::TestParamInfo<TxLineCase>& i) { return std::string(i.param.name); });

}  // namespace
}  // namespace examtest
