// Exam2 and Exam2_A, the receive interrupt and vector 0x0C, on the real EXAM.COM.
#include <algorithm>
#include <string>
#include <vector>

#include "devices/pic8259.h"
#include "devices/uart16450.h"
#include "exam_fixture.h"

namespace examtest {
namespace {

// Types `bytes` as one batch early in a pause, so that they all arrive before the next poll,
// and runs until the pause after that poll: the batch has then been handled and shown.
// Returns what reached the terminal meanwhile.
std::string batch(ExamBoard& eb, const std::string& bytes) {
    eb.wait_early_in_pause();
    std::size_t m = eb.mark();
    eb->type(bytes);
    eb.run_ticks(5);
    eb.wait_early_in_pause();
    return eb.text_since(m);
}

std::string alphabet(std::size_t n) {
    std::string s;
    for (std::size_t i = 0; i < n; ++i) s.push_back(static_cast<char>('a' + i % 26));
    return s;
}

// Letters without the quit key, for Exam2, where any 'q' ends the experiment.
std::string letters_without_q(std::size_t n) {
    static const std::string LETTERS = "abcdefghijklmnoprstuvwxyz";
    std::string s;
    for (std::size_t i = 0; i < n; ++i) s.push_back(LETTERS[i % LETTERS.size()]);
    return s;
}

std::string upper(std::string s) {
    for (char& c : s)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 0x20);
    return s;
}

bool ended(ExamBoard& eb) { return contains(eb.text_since(0), farewell()); }

// ---- Exam2 ---------------------------------------------------------------------------------

struct Exam2Case {
    const char* name;
    std::string batch;
    std::string shown;
};

class Exam2Batch : public ::testing::TestWithParam<Exam2Case> {};

TEST_P(Exam2Batch, EchoesInCapitalsAndTogglesOnce) {
    const Exam2Case& c = GetParam();
    ExamBoard eb;
    eb.start_exam2();
    ASSERT_FALSE(HasFatalFailure());
    std::size_t leds = eb.led_changes();
    std::size_t m = eb.mark();
    EXPECT_EQ(visible(batch(eb, c.batch)), visible(c.shown));
    EXPECT_EQ(eb.console_since(m), eb.text_since(m));
    EXPECT_EQ(eb.led_changes(), leds + 1);
    EXPECT_TRUE(eb->led());
    // Nothing here ends Exam2.
    eb.run_ticks(2 * POLL_TICKS);
    EXPECT_EQ(visible(eb.text_since(m)), visible(c.shown));
}

INSTANTIATE_TEST_SUITE_P(
    ExamBatches, Exam2Batch,
    ::testing::Values(Exam2Case{"ThreeLetters", "abc", "ABC"},
                      // Only 'a'-'z' change: the bytes around them and digits stay.
                      Exam2Case{"Classes", "azAZ09`{@[", "AZAZ09`{@["},
                      Exam2Case{"HighBytes", std::string("\x80\xE1\xFF"), std::string("\x80\xE1\xFF")},
                      // An echoed LF goes out as CR LF, as all console text does.
                      Exam2Case{"LineFeed", "a\nb", "A\r\nB"},
                      Exam2Case{"CarriageReturn", "a\rb", "A\rB"},
                      Exam2Case{"CapitalQ", "Q", "Q"}),
    [](const ::testing::TestParamInfo<Exam2Case>& i) { return std::string(i.param.name); });

TEST(Exam2, EachBatchTogglesTheLedOnce) {
    ExamBoard eb;
    eb.start_exam2();
    ASSERT_FALSE(HasFatalFailure());
    std::size_t leds = eb.led_changes();
    EXPECT_EQ(batch(eb, "ab"), "AB");
    EXPECT_TRUE(eb->led());
    EXPECT_EQ(batch(eb, "c"), "C");
    EXPECT_FALSE(eb->led());
    EXPECT_EQ(batch(eb, "de"), "DE");
    EXPECT_TRUE(eb->led());
    EXPECT_EQ(eb.led_changes(), leds + 3);
    // A turn with nothing received leaves the LED alone.
    eb.run_ticks(3 * POLL_TICKS);
    EXPECT_EQ(eb.led_changes(), leds + 3);
}

TEST(Exam2, QuitKeyInsideABatchDropsTheRestAndEndsAfterThePause) {
    ExamBoard eb;
    eb.start_exam2();
    ASSERT_FALSE(HasFatalFailure());
    std::size_t leds = eb.led_changes();
    std::size_t m = eb.mark();
    batch(eb, "xqy");
    ASSERT_TRUE(eb.run_until_text(exam2a_opening(), m, 2 * POLL_TICKS));
    // 'X', then straight on to Exam2_A: 'q' not shown, 'y' dropped.
    EXPECT_EQ(visible(eb.text_since(m)), visible("X" + exam2a_opening()));
    // The batch with the quit key toggled the LED too.
    EXPECT_EQ(eb.led_changes(), leds + 1);
    // Exam2 finished its turn's pause before returning.
    const auto& t = eb->terminal();
    vtime gap = t[m + 1].when - t[m].when;
    EXPECT_GT(gap, 50 * eb.tick_period());
    EXPECT_LT(gap, 52 * eb.tick_period());
}

TEST(Exam2, BytesAfterTheQuitKeyDoNotReachExam2A) {
    ExamBoard eb;
    eb.start_exam2();
    ASSERT_FALSE(HasFatalFailure());
    std::size_t leds = eb.led_changes();
    eb.wait_early_in_pause();
    eb->type("q");
    ASSERT_TRUE(eb.run_until([&] { return eb.led_changes() == leds + 1; }, 2 * POLL_TICKS, "the quit batch"));
    // Typed during Exam2's last pause: received by the handler, then dropped by Exam2_A's set-up.
    eb->type("ab");
    std::size_t m = eb.mark();
    ASSERT_TRUE(eb.run_until_text(exam2a_opening(), m, 2 * POLL_TICKS));
    eb.run_ticks(3 * POLL_TICKS);
    EXPECT_EQ(visible(eb.text_since(m)), visible(exam2a_opening()));
}

TEST(Exam2, ConsoleHearsNothingWhileExam2OwnsTheVector) {
    ExamBoard eb;
    eb.start_exam2();
    ASSERT_FALSE(HasFatalFailure());
    const std::uint16_t ring_tail = eb.console_ring_tail();
    const std::size_t irqs_before = eb.events_of(ProbeKind::Irq).size();
    EXPECT_EQ(batch(eb, "hello"), "HELLO");
    // Every byte raised its interrupt, and the program's handler, not NUVEK's, took it.
    int serial_irqs = 0;
    auto irqs = eb.events_of(ProbeKind::Irq);
    for (std::size_t i = irqs_before; i < irqs.size(); ++i)
        if (irqs[i].vector == 0x0C) ++serial_irqs;
    EXPECT_EQ(serial_irqs, 5);
    EXPECT_EQ(eb->vector(0x0C), eb.program_entry("sio_rx_isr"));
    EXPECT_EQ(eb.console_ring_tail(), ring_tail);
    EXPECT_EQ(eb.console_ring_pending(), 0u);
}

TEST(Exam2, MoreThanTheBufferInOnePauseIsCountedAndDroppedAndNothingElseChanges) {
    ExamBoard eb;
    eb.start_exam2();
    ASSERT_FALSE(HasFatalFailure());
    const std::uint32_t rx_end = eb.linear("rx_buf") + eb.symbol_size("rx_buf");
    ASSERT_EQ(eb.symbol_size("rx_buf"), 101u);
    constexpr std::uint32_t WATCHED = 256;
    // The handler may write rx_buf and its counters, nothing after them.
    eb->guard_writes({{0, rx_end}, {rx_end + WATCHED, 0x100000}}, false);
    // line_buf is not in use during Exam2: a pattern there shows any stray write.
    eb->write_memory(eb.linear("line_buf"), std::vector<std::uint8_t>(eb.symbol_size("line_buf"), 0xA5));
    eb.wait_early_in_pause();
    const auto before = eb->read_memory(rx_end, WATCHED);
    const std::uint16_t ticks_before = static_cast<std::uint16_t>(eb.global("tick_counter", 2));
    const std::uint16_t delay_before = eb.delay_counter();
    const std::size_t irqs_before = eb.events_of(ProbeKind::Irq).size();
    const FarPtr saved_tick = {static_cast<std::uint16_t>(eb.global("saved_tick_vector", 4) >> 16),
                               static_cast<std::uint16_t>(eb.global("saved_tick_vector", 4))};

    const std::string flood = letters_without_q(150);
    eb->type(flood);
    ASSERT_TRUE(eb.run_until([&] { return eb->typing_idle(); }, POLL_TICKS, "the flood to arrive"));
    eb->run_for(eb->uart().frame_time());
    // Still in the same pause: nothing has been taken yet.
    ASSERT_LT(eb.delay_counter(), 51);
    EXPECT_EQ(eb.global("rx_count", 2), 101u);
    EXPECT_EQ(eb.global("rx_dropped", 2), 49u);
    EXPECT_EQ(eb->overrun_count(), 0u);
    auto rx = eb->read_memory(eb.linear("rx_buf"), 101);
    EXPECT_EQ(std::string(rx.begin(), rx.end()), flood.substr(0, 101));

    // After the buffer: the tick counts moved by the ticks that came, all else is as it was.
    int ticks = 0;
    auto irqs = eb.events_of(ProbeKind::Irq);
    for (std::size_t i = irqs_before; i < irqs.size(); ++i)
        if (irqs[i].irq == 0) ++ticks;
    EXPECT_EQ(eb.global("tick_counter", 2), static_cast<std::uint16_t>(ticks_before + ticks));
    EXPECT_EQ(eb.delay_counter(), delay_before + ticks);
    const auto after = eb->read_memory(rx_end, WATCHED);
    const std::uint32_t tick_at = eb.linear("tick_counter"), delay_at = eb.linear("delay_counter");
    for (std::size_t i = 0; i < WATCHED; ++i) {
        std::uint32_t at = rx_end + static_cast<std::uint32_t>(i);
        if ((at >= tick_at && at < tick_at + 2) || (at >= delay_at && at < delay_at + 2)) continue;
        EXPECT_EQ(after[i], before[i]) << "byte " << i << " after rx_buf";
    }
    auto line = eb->read_memory(eb.linear("line_buf"), eb.symbol_size("line_buf"));
    EXPECT_EQ(std::count(line.begin(), line.end(), 0xA5), static_cast<long>(line.size()));
    // The guard sees the tick hook's writes there, so it would see the handler's.
    if (tick_at >= rx_end && tick_at < rx_end + WATCHED) EXPECT_FALSE(eb->stray_writes().empty());
    for (const auto& w : eb->stray_writes())
        EXPECT_NE(w.symbol.rfind("sio_rx_isr", 0), 0u) << "the receive handler wrote " << std::hex << w.linear;

    // The next poll shows the 101 kept bytes and toggles once; then all goes on as before.
    std::size_t leds = eb.led_changes();
    std::size_t m = eb.mark();
    eb.run_ticks(5);
    eb.wait_early_in_pause();
    EXPECT_EQ(eb.text_since(m), upper(flood.substr(0, 101)));
    EXPECT_EQ(eb.led_changes(), leds + 1);
    EXPECT_EQ(batch(eb, "ok"), "OK");
    // The tick vector the program will put back is untouched.
    EXPECT_EQ(saved_tick, eb->nuvek_vector(0x1C));
    EXPECT_EQ(eb.global("saved_tick_vector", 4), far_arg(eb->nuvek_vector(0x1C)));
}

// ---- Exam2_A -------------------------------------------------------------------------------

struct Exam2aCase {
    const char* name;
    std::vector<std::string> batches;
    std::string console;   // the echo
    std::string sent;      // what the program itself sent on the serial unit
};

class Exam2aLine : public ::testing::TestWithParam<Exam2aCase> {};

TEST_P(Exam2aLine, EchoesCapitalsAndSendsTheLineOnEnter) {
    const Exam2aCase& c = GetParam();
    ExamBoard eb;
    eb.start_exam2a();
    ASSERT_FALSE(HasFatalFailure());
    std::size_t leds = eb.led_changes();
    std::size_t m = eb.mark();
    for (const auto& b : c.batches) batch(eb, b);
    EXPECT_EQ(visible(eb.console_since(m)), visible(c.console));
    EXPECT_EQ(visible(eb.program_since(m)), visible(c.sent));
    EXPECT_EQ(eb.led_changes(), leds);
    EXPECT_FALSE(ended(eb));
}

INSTANTIATE_TEST_SUITE_P(
    ExamLines, Exam2aLine,
    ::testing::Values(
        Exam2aCase{"EnterInTheBatch", {"abc\r"}, "ABC", "abc\r\n"},
        Exam2aCase{"TypedKeyByKey", {"a", "b", "c", "\r"}, "ABC", "abc\r\n"},
        // CR ends the line and what follows it in the batch is dropped.
        Exam2aCase{"RestOfBatchAfterEnter", {"a\rb", "\r"}, "A", "a\r\n" "\r\n"},
        // Dropped even when it is the quit key at the start of the next line.
        Exam2aCase{"QuitKeyAfterEnterInTheBatch", {"a\rq", "b\r"}, "AB", "a\r\n" "b\r\n"},
        // 'q' inside a line is stored as typed and shown as a capital.
        Exam2aCase{"QuitKeyInsideLine", {"xq\r"}, "XQ", "xq\r\n"},
        Exam2aCase{"QuitKeySecondBatch", {"x", "q", "\r"}, "XQ", "xq\r\n"},
        Exam2aCase{"CapitalQAtLineStart", {"Q\r"}, "Q", "Q\r\n"},
        // LF is an ordinary character: the echo writes it as CR LF, the line carries it bare.
        Exam2aCase{"LineFeedInside", {"a\nb\r"}, "A\r\nB", "a\nb\r\n"},
        Exam2aCase{"HighBytes", {std::string("\xB0\xA1z\r")}, std::string("\xB0\xA1Z"), std::string("\xB0\xA1z\r\n")},
        Exam2aCase{"EmptyLine", {"\r"}, "", "\r\n"},
        Exam2aCase{"TwoLines", {"ab\r", "cd\r"}, "ABCD", "ab\r\n" "cd\r\n"}),
    [](const ::testing::TestParamInfo<Exam2aCase>& i) { return std::string(i.param.name); });

TEST(Exam2A, TheLineGoesOutAfterItsEcho) {
    ExamBoard eb;
    eb.start_exam2a();
    ASSERT_FALSE(HasFatalFailure());
    std::size_t m = eb.mark();
    batch(eb, "abc\r");
    const auto& t = eb->terminal();
    ASSERT_EQ(t.size(), m + 8);
    std::string order;
    for (std::size_t i = m; i < t.size(); ++i) order += t[i].origin == Origin::Console ? 'C' : 'P';
    EXPECT_EQ(order, "CCCPPPPP");
    for (std::size_t i = m + 1; i < t.size(); ++i) EXPECT_GE(t[i].when, t[i - 1].when);
}

TEST(Exam2A, SeventyCharactersThenAnyByteSendsTheLineAndLosesTheByte) {
    ExamBoard eb;
    eb.start_exam2a();
    ASSERT_FALSE(HasFatalFailure());
    const std::string seventy = alphabet(70);
    std::size_t m = eb.mark();
    EXPECT_EQ(batch(eb, seventy), upper(seventy));
    // The 71st byte ends the line, is lost, and so is the rest of its batch.
    m = eb.mark();
    batch(eb, "Zxy");
    EXPECT_EQ(eb.console_since(m), "");
    EXPECT_EQ(eb.program_since(m), seventy + "\r\n");
    m = eb.mark();
    batch(eb, "\r");
    EXPECT_EQ(visible(eb.program_since(m)), visible("\r\n"));
}

TEST(Exam2A, SeventyFiveInOneBatchSendSeventyAndDropTheRest) {
    ExamBoard eb;
    eb.start_exam2a();
    ASSERT_FALSE(HasFatalFailure());
    const std::string typed = alphabet(75);
    std::size_t m = eb.mark();
    batch(eb, typed);
    EXPECT_EQ(eb.console_since(m), upper(typed.substr(0, 70)));
    EXPECT_EQ(eb.program_since(m), typed.substr(0, 70) + "\r\n");
    m = eb.mark();
    batch(eb, "e\r");
    EXPECT_EQ(eb.console_since(m), "E");
    EXPECT_EQ(visible(eb.program_since(m)), visible("e\r\n"));
}

TEST(Exam2A, QuitKeyAtLineStartEndsTheRunAfterThePause) {
    ExamBoard eb;
    eb.start_exam2a();
    ASSERT_FALSE(HasFatalFailure());
    batch(eb, "ab\r");
    std::size_t m = eb.mark();
    eb.wait_early_in_pause();
    const vtime typed_at = eb->now();
    eb->type("qcd");
    ASSERT_TRUE(eb.run_until([&] { return eb->state() != exboard::RunState::Running; }, 3 * POLL_TICKS,
                             "the program to end"));
    EXPECT_EQ(eb->state(), exboard::RunState::Exited);
    // Nothing shown for 'q', 'c' or 'd': the farewell comes next.
    EXPECT_EQ(visible(eb.text_since(m)), visible(farewell()));
    // The batch was taken at the end of the pause it was typed in; the farewell came a whole
    // pause after that.
    const vtime farewell_at = eb->terminal()[m].when;
    EXPECT_GT(farewell_at - typed_at, 99 * eb.tick_period());
    EXPECT_LT(farewell_at - typed_at, 101 * eb.tick_period());
}

TEST(Exam2A, CapitalQAtLineStartDoesNotEndIt) {
    ExamBoard eb;
    eb.start_exam2a();
    ASSERT_FALSE(HasFatalFailure());
    std::size_t m = eb.mark();
    batch(eb, "Q");
    eb.run_ticks(2 * POLL_TICKS);
    EXPECT_EQ(eb.text_since(m), "Q");
    EXPECT_FALSE(ended(eb));
}

TEST(Exam2A, LeavesTheLedAlone) {
    ExamBoard eb;
    eb.start_exam2a();
    ASSERT_FALSE(HasFatalFailure());
    const std::size_t writes = eb.port_unit_writes().size();
    const bool lit = eb->led();
    batch(eb, "abc");
    batch(eb, "d\r");
    EXPECT_EQ(eb.port_unit_writes().size(), writes);
    EXPECT_EQ(eb->led(), lit);
}

// ---- Vector 0x0C ---------------------------------------------------------------------------

TEST(ExamSerialVector, SavedOnceAcrossBothSetUpsAndPutBackAtTheEnd) {
    ExamBoard eb;
    const FarPtr nuvek = eb->nuvek_vector(0x0C);
    const FarPtr handler = eb.program_entry("sio_rx_isr");
    eb.start_exam2a();
    ASSERT_FALSE(HasFatalFailure());
    eb.finish_from_exam2a();
    ASSERT_EQ(eb->state(), exboard::RunState::Exited);

    int gets = 0;
    for (const auto& e : eb.dos_calls(0x35))
        if ((e.value & 0xFF) == 0x0C) ++gets;
    EXPECT_EQ(gets, 1);
    auto changes = eb.vector_changes(0x0C);
    ASSERT_EQ(changes.size(), 3u);
    EXPECT_EQ(changes[0].value, far_arg(handler));
    EXPECT_EQ(changes[1].value, far_arg(handler));
    EXPECT_EQ(changes[2].value, far_arg(nuvek));
    EXPECT_EQ(eb->vector(0x0C), nuvek);
    EXPECT_EQ(eb.global("saved_sio_vector", 4), far_arg(nuvek));
    EXPECT_EQ(eb.global("sio_vector_unsaved", 2), 0u);
    // Nothing else is undone: the receive interrupt stays on and IRQ 4 unmasked.
    EXPECT_EQ(eb->uart().ier(), exboard::Uart16450::IER_RDA);
    EXPECT_EQ(eb->pic().imr() & 0x10, 0);
}

TEST(ExamSerialVector, TheConsoleHearsAgainOnceTheVectorIsBack) {
    ExamBoard eb;
    eb.start_exam2a();
    ASSERT_FALSE(HasFatalFailure());
    const std::uint16_t ring_tail = eb.console_ring_tail();
    eb.wait_early_in_pause();
    eb->type("q");
    ASSERT_TRUE(eb.run_until([&] { return eb->vector(0x0C) == eb->nuvek_vector(0x0C); }, 3 * POLL_TICKS,
                             "vector 0x0C to be put back"));
    ASSERT_EQ(eb.console_ring_tail(), ring_tail);
    // A key pressed while the farewell is going out reaches NUVEK's console again.
    eb->type("k");
    ASSERT_TRUE(eb.run_until([&] { return eb->state() != exboard::RunState::Running; }, POLL_TICKS,
                             "the program to end"));
    EXPECT_EQ(eb.console_ring_pending(), 1u);
    EXPECT_EQ(eb.console_ring_byte(ring_tail), 'k');
    std::string all = eb.text_since(0);
    EXPECT_EQ(visible(all.substr(all.size() - farewell().size())), visible(farewell()));
}

// The set-up's register sequence, on a board where NUVEK owns the vector: as the first
// experiment finds it.
TEST(ExamSerialVector, SetUpWritesItsRegistersInOrder) {
    ExamBoard eb;
    // Every input masked, so the set-up has to unmask IRQ 4 itself and keep the other bits.
    eb->bus().out(0x21, 1, 0xFF);
    std::vector<ProbeEvent> seen;
    bool recording = false;
    eb->add_probe([&](const ProbeEvent& e) {
        if (!recording) return;
        if (e.kind == ProbeKind::Io && e.origin == Origin::Program) seen.push_back(e);
        if (e.kind == ProbeKind::Dos) seen.push_back(e);
    });
    recording = true;
    eb->call("sio_init_interrupt", {});
    recording = false;
    struct Step {
        ProbeKind kind;
        bool write;
        std::uint16_t port;
        std::uint8_t size;
        std::uint32_t value;   // Io: the value (reads: not compared); Dos: the function
    };
    const std::vector<Step> expected = {
        {ProbeKind::Io, true, 0x3F9, 1, 0x00},  {ProbeKind::Io, true, 0x3FB, 1, 0x80},
        {ProbeKind::Io, true, 0x3F8, 2, 13},    {ProbeKind::Io, true, 0x3FB, 1, 0x03},
        {ProbeKind::Io, true, 0x3F9, 1, 0x01},  {ProbeKind::Io, false, 0x3F8, 1, 0},
        {ProbeKind::Dos, false, 0, 0, 0x35},    {ProbeKind::Dos, false, 0, 0, 0x25},
        {ProbeKind::Io, false, 0x21, 1, 0},     {ProbeKind::Io, true, 0x21, 1, 0xEF},
        {ProbeKind::Io, true, 0x3F9, 1, 0x01},  {ProbeKind::Io, false, 0x3F8, 1, 0},
    };
    ASSERT_EQ(seen.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        const Step& x = expected[i];
        const ProbeEvent& e = seen[i];
        ASSERT_EQ(e.kind, x.kind) << "step " << i;
        if (x.kind == ProbeKind::Dos) {
            EXPECT_EQ(e.number, x.value) << "step " << i;
            EXPECT_EQ(e.value & 0xFF, 0x0Cu) << "step " << i;
            continue;
        }
        EXPECT_EQ(e.write, x.write) << "step " << i;
        EXPECT_EQ(e.port, x.port) << "step " << i;
        EXPECT_EQ(e.size, x.size) << "step " << i;
        if (x.write) EXPECT_EQ(e.value, x.value) << "step " << i;
    }
    EXPECT_EQ(eb->pic().imr(), 0xEF);
    EXPECT_EQ(eb->uart().divisor(), 13);
    EXPECT_EQ(eb->uart().lcr(), 0x03);
    EXPECT_EQ(eb->vector(0x0C), eb.program_entry("sio_rx_isr"));
    EXPECT_EQ(eb.global("saved_sio_vector", 4), far_arg(eb->nuvek_vector(0x0C)));

    // A second set-up finds the program's handler on the vector and does not save it.
    seen.clear();
    recording = true;
    eb->call("sio_init_interrupt", {});
    recording = false;
    int gets = 0;
    for (const auto& e : seen)
        if (e.kind == ProbeKind::Dos && e.number == 0x35) ++gets;
    EXPECT_EQ(gets, 0);
    EXPECT_EQ(eb.global("saved_sio_vector", 4), far_arg(eb->nuvek_vector(0x0C)));
}

}  // namespace
}  // namespace examtest
