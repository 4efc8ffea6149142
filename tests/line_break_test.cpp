// A break from the terminal: the line held at space, in turn with the typed bytes, as the
// UART's receiver and the programs on the board meet it. The receiver side at register level
// is in uart16450_test.cpp.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "board/board.h"
#include "exam_fixture.h"
#include "machine/scheduler.h"
#include "machine/serial_line.h"

namespace exboard {
namespace {

// ---- The line -------------------------------------------------------------------------------

struct LineTest : ::testing::Test {
    Scheduler sched;
    vtime frame = 100;
    struct Delivered {
        vtime when;
        int byte;   // -1: a break
        vtime start, end;
    };
    std::vector<Delivered> got;
    SerialLine line{sched, [this] { return frame; },
                    [this](std::uint8_t b, vtime start) { got.push_back({sched.now(), b, start, 0}); },
                    [this](vtime start, vtime end) { got.push_back({sched.now(), -1, start, end}); }};

    void type(const std::string& s, vtime earliest = 0) {
        line.type(reinterpret_cast<const std::uint8_t*>(s.data()), s.size(), earliest);
    }
    static std::string show(const std::vector<Delivered>& d) {
        std::string s;
        for (const Delivered& x : d) {
            char b[96];
            if (x.byte < 0) std::snprintf(b, sizeof b, "break@%llu[%llu,%llu) ", (unsigned long long)x.when,
                                          (unsigned long long)x.start, (unsigned long long)x.end);
            else std::snprintf(b, sizeof b, "%c@%llu[%llu) ", x.byte, (unsigned long long)x.when, (unsigned long long)x.start);
            s += b;
        }
        return s;
    }
};

TEST_F(LineTest, ABreakTakesItsTurnAndHoldsBackWhatIsTypedAfterIt) {
    type("ab");
    line.send_break(1000, 0);
    type("c");
    sched.advance_to(1209);
    // Seen one frame into it; the line goes back to mark at 1200, and the next start bit
    // comes one bit of mark later.
    EXPECT_EQ(show(got), "a@100[0) b@200[100) break@300[200,1200) ");
    EXPECT_FALSE(line.idle()) << "c still waits";
    EXPECT_EQ(line.queued(), 1u);
    sched.advance_to(2000);
    EXPECT_EQ(show(got), "a@100[0) b@200[100) break@300[200,1200) c@1310[1210) ");
    EXPECT_TRUE(line.idle());
    EXPECT_EQ(line.sent(), 3u);
    EXPECT_EQ(line.breaks_sent(), 1u);
}

TEST_F(LineTest, TheLineStaysBusyToTheBreaksEnd) {
    line.send_break(1000, 50);
    sched.advance_to(150);
    EXPECT_EQ(show(got), "break@150[50,1050) ");
    EXPECT_FALSE(line.idle());
    sched.advance_to(1050);
    EXPECT_TRUE(line.idle());
}

TEST_F(LineTest, ABreakIsNeverShorterThanTwoFramesAndTwoInARowHaveMarkBetween) {
    frame = 1000;
    line.send_break(300, 0);   // shorter than a frame: the receiver would take it for a byte
    line.send_break(300, 0);
    sched.advance_to(10'000);
    EXPECT_EQ(show(got), "break@1000[0,2000) break@3100[2100,4100) ");
}

// ---- A program that reports its line status interrupts ------------------------------------

std::string hex2(unsigned v) {
    char b[4];
    std::snprintf(b, sizeof b, "%02X", v & 0xFF);
    return b;
}

// What line_status.com prints for keys typed at once, '!' standing for a break. LSR's
// transmitter bits say whether the program was still printing as the break came: "LSR=?1".
std::string reported(const std::string& keys) {
    std::string s;
    for (char c : keys) {
        if (c == '!') s += "IIR=06 LSR=?1 BI\r\nIIR=04 RBR=00\r\n";
        else s += "IIR=04 RBR=" + hex2(static_cast<unsigned char>(c)) + "\r\n";
    }
    return s;
}

// The terminal's text with the transmitter's half of each LSR shown left out.
std::string receiver_view(std::string text) {
    for (std::size_t at = text.find("LSR="); at != std::string::npos; at = text.find("LSR=", at + 1))
        if (at + 4 < text.size()) text[at + 4] = '?';
    return examtest::visible(text);
}

struct Typed {
    const char* name;
    std::string keys;   // '!': a break
};
void PrintTo(const Typed& t, std::ostream* os) { *os << t.name; }

class LineStatusProgram : public ::testing::TestWithParam<Typed> {};

TEST_P(LineStatusProgram, SeesEachBreakAsLineStatusThenAZeroByteInTurnWithTheBytes) {
    const Typed& t = GetParam();
    Board board;
    board.load_com(Board::read_com_file(LINE_STATUS_COM_PATH));
    std::vector<ProbeEvent> line;
    board.add_probe([&](const ProbeEvent& e) {
        if (e.kind == ProbeKind::LineRx || e.kind == ProbeKind::LineBreak) line.push_back(e);
    });
    ASSERT_TRUE(board.run_until([&] { return board.terminal_text() == "ready\r\n"; }, board.time().from_seconds(1)));
    const vtime typed_at = board.now();
    for (char c : t.keys) {
        if (c == '!') board.send_break();
        else board.type(std::string(1, c));
    }
    const std::string want = "ready\r\n" + reported(t.keys);
    board.run_until([&] { return board.terminal_text().size() >= want.size(); }, board.time().from_seconds(5));
    EXPECT_EQ(receiver_view(board.terminal_text()), examtest::visible(want));

    // On the line: each break a quarter of a second of space, seen one frame in, and
    // nothing else on the line meanwhile; each frame after a break one bit after its end.
    const vtime frame = board.time().frame_time(12), bit = frame / 10;
    ASSERT_EQ(line.size(), t.keys.size());
    vtime free_at = typed_at;
    for (std::size_t i = 0; i < line.size(); ++i) {
        const ProbeEvent& e = line[i];
        SCOPED_TRACE("line event " + std::to_string(i));
        EXPECT_GE(e.start, free_at);
        if (t.keys[i] == '!') {
            ASSERT_EQ(e.kind, ProbeKind::LineBreak);
            EXPECT_EQ(e.when, e.start + frame);
            EXPECT_EQ(e.end - e.start, board.time().from_seconds(Board::BREAK_SECONDS));
            free_at = e.end + bit;
        } else {
            ASSERT_EQ(e.kind, ProbeKind::LineRx);
            EXPECT_EQ(e.value, static_cast<unsigned char>(t.keys[i]));
            EXPECT_EQ(e.when, e.start + frame);
            free_at = e.when;
        }
    }

    board.type("q");
    board.run_until([&] { return board.state() != RunState::Running; }, board.time().from_seconds(1));
    EXPECT_EQ(board.state(), RunState::Exited);
    EXPECT_EQ(board.exit_status(), 0);
    EXPECT_EQ(receiver_view(board.terminal_text()), examtest::visible(want + "IIR=04 RBR=71\r\nbye\r\n"));
}

INSTANTIATE_TEST_SUITE_P(Breaks, LineStatusProgram,
                         ::testing::Values(Typed{"ABreak", "!"}, Typed{"BetweenBytes", "a!b"},
                                           Typed{"TwoInARow", "!!"}, Typed{"BytesTypedDuringItWait", "!xyz"}),
                         [](const ::testing::TestParamInfo<Typed>& info) { return std::string(info.param.name); });

// ---- EXAM.COM ---------------------------------------------------------------------------------

// EXAM.COM never looks at line status: to each experiment a break is the 0x00 byte the UART
// loads for it, handled by the experiment's own rule for bytes, and the keys typed after the
// break all arrive behind it. A 0x00 in ExamSpecial's line ends the C string that shows the
// line again on LF, so that showing is empty.
TEST(ExamWithABreak, EachExperimentTakesItAsAZeroByteAndLosesNothingTypedAfterIt) {
    using namespace examtest;
    ExamBoard eb;
    eb.start_exam_special();
    ASSERT_FALSE(HasFatalFailure());
    std::size_t m = eb.mark();
    eb->send_break();
    eb.run_ticks(HUMAN_KEY_TICKS);
    eb.type_slowly("ab\ncd\n");
    EXPECT_EQ(visible(eb.text_since(m)), visible(std::string("\0abcdcd\r\n", 9)));
    EXPECT_EQ(eb.console_since(m), eb.text_since(m));

    // Exam2: one batch, in capitals, one toggle of the LED.
    eb.wait_early_in_pause();
    m = eb.mark();
    eb->type("q");
    ASSERT_TRUE(eb.run_until_text(exam2_opening(), m));
    eb.wait_early_in_pause();
    m = eb.mark();
    std::size_t leds = eb.led_changes();
    eb->send_break();
    eb->type("ab");
    eb.run_ticks(5);
    eb.wait_early_in_pause();
    EXPECT_EQ(visible(eb.text_since(m)), visible(std::string("\0AB", 3)));
    EXPECT_EQ(eb.led_changes(), leds + 1);

    // Exam2_A: the echo in capitals, then the line as typed on CR, straight from the UART.
    m = eb.mark();
    eb->type("q");
    ASSERT_TRUE(eb.run_until_text(exam2a_opening(), m));
    eb.wait_early_in_pause();
    m = eb.mark();
    eb->send_break();
    eb->type("ab\r");
    eb.run_ticks(5);
    eb.wait_early_in_pause();
    EXPECT_EQ(visible(eb.console_since(m)), visible(std::string("\0AB", 3)));
    EXPECT_EQ(visible(eb.program_since(m)), visible(std::string("\0ab\r\n", 5)));

    eb.finish_from_exam2a();
    EXPECT_EQ(eb->state(), RunState::Exited);
    EXPECT_TRUE(contains(eb.text_since(m), farewell()));
}

}  // namespace
}  // namespace exboard
