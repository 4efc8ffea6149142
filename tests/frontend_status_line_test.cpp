// The status line: its text at every width, with and without colour, and its escape sequences
// played on a small model of a VT100-style screen.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "frontend/status_line.h"
#include "frontend_screen.h"

namespace exboard {
namespace {

// The text without its escape sequences.
std::string plain(const std::string& s) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '\x1b' && i + 1 < s.size() && s[i + 1] == '[') {
            i += 2;
            while (i < s.size() && !(s[i] >= '@' && s[i] <= '~')) ++i;
            continue;
        }
        if (s[i] == '\x1b') {
            ++i;
            continue;
        }
        out += s[i];
    }
    return out;
}

// Every SGR parameter used in `s`.
std::vector<int> sgr_parameters(const std::string& s) {
    std::vector<int> params;
    for (std::size_t i = s.find("\x1b["); i != std::string::npos; i = s.find("\x1b[", i + 1)) {
        std::size_t j = i + 2;
        while (j < s.size() && ((s[j] >= '0' && s[j] <= '9') || s[j] == ';')) ++j;
        if (j >= s.size() || s[j] != 'm') continue;
        int value = 0;
        for (std::size_t k = i + 2; k <= j; ++k) {
            if (s[k] == ';' || s[k] == 'm') {
                params.push_back(value);
                value = 0;
            } else {
                value = value * 10 + (s[k] - '0');
            }
        }
    }
    return params;
}

bool is_colour(int p) { return (p >= 30 && p <= 49) || (p >= 90 && p <= 107); }

bool valid_utf8(const std::string& s) {
    for (std::size_t i = 0; i < s.size();) {
        const auto b = static_cast<unsigned char>(s[i]);
        const std::size_t n = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 0;
        if (n == 0 || i + n > s.size()) return false;
        for (std::size_t k = 1; k < n; ++k)
            if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
        i += n;
    }
    return true;
}

BoardStatus sample() {
    BoardStatus s;
    s.led_lit = true;
    s.ticks = 1234;
    s.seconds = 12.345678;
    s.vector_0c = VectorOwner::Program;
    s.vector_1c = VectorOwner::Nuvek;
    s.irq4_masked = false;
    s.ier = 0x01;
    s.overruns = 0;
    return s;
}

TEST(StatusText, ShowsEveryFieldWhenThereIsRoom) {
    const std::string text = plain(render_status(sample(), 200, false, "Ctrl-A h: help"));
    EXPECT_EQ(text.substr(0, text.find_last_not_of(' ') + 1),
              " [*] LED on | tick 1234 | 12.35 s | 0Ch program | 1Ch NUVEK | IRQ4 unmasked | IER 01 | "
              "overruns 0 | Ctrl-A h: help");

    BoardStatus other = sample();
    other.led_lit = false;
    other.vector_0c = VectorOwner::Nuvek;
    other.vector_1c = VectorOwner::Other;
    other.vector_1c_at = 0xF000'1234;
    other.irq4_masked = true;
    other.ier = 0x0F;
    other.overruns = 3;
    other.note = "local echo on";
    const std::string t2 = plain(render_status(other, 200, false));
    EXPECT_EQ(t2.substr(0, t2.find_last_not_of(' ') + 1),
              " [ ] LED off | tick 1234 | 12.35 s | 0Ch NUVEK | 1Ch F000:1234 | IRQ4 masked | IER 0F | "
              "overruns 3 | local echo on");
}

// The checks' count comes once they have reported, after the overruns, in long and short forms.
TEST(StatusText, ShowsTheChecksCountOnceThereIsOne) {
    BoardStatus s = sample();
    s.checks = 2;
    const std::string text = plain(render_status(s, 200, false));
    EXPECT_EQ(text.substr(0, text.find_last_not_of(' ') + 1),
              " [*] LED on | tick 1234 | 12.35 s | 0Ch program | 1Ch NUVEK | IRQ4 unmasked | IER 01 | "
              "overruns 0 | checks 2");
    const std::string compact = plain(render_status(s, 52, false));
    EXPECT_NE(compact.find("OE0 CK2"), std::string::npos) << compact;
}

// At every width the line is exactly that wide, never wraps, is whole UTF-8, and gives up the
// hint, then the long forms, then the note, then fields from the right.
TEST(StatusText, FitsEveryWidthExactly) {
    BoardStatus s = sample();
    s.note = "똠 has no EUC-KR code";
    std::string previous;
    for (unsigned width = 1; width <= 220; ++width)
        for (bool colour : {false, true}) {
            const std::string out = render_status(s, width, colour, "Ctrl-A h: help");
            const std::string text = plain(out);
            EXPECT_EQ(display_width(text), width) << "width " << width << ": '" << text << "'";
            EXPECT_TRUE(valid_utf8(text)) << width;
            EXPECT_EQ(text.find_first_of("\r\n"), std::string::npos);
            EXPECT_EQ(out.substr(out.size() - 4), "\x1b[0m") << "attributes left on";
        }
    const auto at = [&](unsigned w) { return plain(render_status(s, w, false, "Ctrl-A h: help")); };
    EXPECT_NE(at(160).find("Ctrl-A h: help"), std::string::npos);
    EXPECT_NE(at(130).find("| 똠 has no EUC-KR code"), std::string::npos);
    EXPECT_EQ(at(130).find("Ctrl-A"), std::string::npos);
    const std::string short_forms = " [*] t1234 12.35s 0C:P 1C:N IRQ4:u IER01 OE0";
    EXPECT_EQ(at(80), short_forms + " 똠 has no EUC-KR code" + std::string(80 - 66, ' '));
    EXPECT_EQ(at(60), short_forms + " 똠 has no EUC-K");   // the note cut to fit
    EXPECT_EQ(at(50), short_forms + std::string(50 - 44, ' '));   // no room for the note
    EXPECT_EQ(at(30), " [*] t1234 12.35s 0C:P 1C:N   ");
    EXPECT_EQ(at(4), " [*]");
    EXPECT_EQ(at(2), " [");
}

TEST(StatusText, NoColourUnderNoColor) {
    BoardStatus s = sample();
    s.overruns = 2;
    s.note = "note";
    for (const std::string& out : {render_status(s, 120, false), render_status(s, 40, false)})
        for (int p : sgr_parameters(out)) EXPECT_FALSE(is_colour(p)) << "SGR " << p;
    // Without colour the bar is still told apart by reverse video.
    bool reverse = false;
    for (int p : sgr_parameters(render_status(s, 120, false))) reverse |= p == 7;
    EXPECT_TRUE(reverse);

    bool coloured = false;
    for (int p : sgr_parameters(render_status(s, 120, true))) coloured |= is_colour(p);
    EXPECT_TRUE(coloured);

    EXPECT_TRUE(colour_wanted(nullptr));
    EXPECT_TRUE(colour_wanted(""));
    EXPECT_FALSE(colour_wanted("1"));
    EXPECT_FALSE(colour_wanted("yes"));
}

// The attributes in force for each byte of text, in order (byte i of plain(out)).
std::vector<std::string> attributes_of(const std::string& out) {
    std::vector<std::string> attrs;
    std::string current;
    for (std::size_t i = 0; i < out.size(); ++i) {
        if (out[i] == '\x1b' && i + 1 < out.size() && out[i + 1] == '[') {
            const std::size_t end = out.find_first_of("@ABCDEFGHIJKLMNOPQRSTUVWXYZ[\\]^_`abcdefghijklmnopqrstuvwxyz{|}~", i + 2);
            if (out[end] == 'm') current = out.substr(i, end - i + 1);
            i = end;
            continue;
        }
        attrs.push_back(current);
    }
    return attrs;
}

TEST(StatusText, LitLampAndOverrunsStandOut) {
    for (bool colour : {true, false}) {
        BoardStatus s = sample();
        s.overruns = 5;
        const std::string lit_out = render_status(s, 120, colour);
        const std::string lit_text = plain(lit_out);
        const std::vector<std::string> lit = attributes_of(lit_out);
        s.led_lit = false;
        s.overruns = 0;
        const std::string dark_out = render_status(s, 120, colour);
        const std::vector<std::string> dark = attributes_of(dark_out);
        ASSERT_EQ(lit_text.substr(0, 4), " [*]");
        ASSERT_EQ(lit.size(), lit_text.size());
        EXPECT_NE(lit[2], lit[1]) << "lit lamp looks like the bar (colour " << colour << ")";
        EXPECT_NE(lit[2], dark[2]) << "lit and dark lamps look alike (colour " << colour << ")";
        const std::size_t overruns = lit_text.find("overruns 5");
        const std::size_t tick = lit_text.find("tick");
        EXPECT_NE(lit[overruns], lit[tick]) << "overruns do not stand out (colour " << colour << ")";
        EXPECT_EQ(dark[plain(dark_out).find("overruns 0")], dark[tick]) << "no overruns, yet alarming";
    }
}

TEST(StatusText, ANoteCannotCarryControlBytes) {
    BoardStatus s = sample();
    s.note = "a\x1b[2Jb\r\n";
    const std::string out = render_status(s, 200, true, "h\x07");
    EXPECT_NE(plain(out).find("| a?[2Jb?? | h?"), std::string::npos) << plain(out);
    EXPECT_EQ(out.find("\x1b[2J"), std::string::npos);
}

TEST(DisplayWidth, CountsWideAndZeroWidthCharacters) {
    EXPECT_EQ(display_width("abc"), 3u);
    EXPECT_EQ(display_width("한글"), 4u);
    EXPECT_EQ(display_width("a\xcc\x81"), 1u);   // a + combining acute
    EXPECT_EQ(display_width("ㄱ·"), 3u);
    EXPECT_EQ(display_width(""), 0u);
}

// ---- the sequences on a model screen ------------------------------------------------------

using frontendtest::Screen;

TEST(StatusLine, KeepsTheBottomRowWhileOutputScrollsAbove) {
    Screen screen(5, 50);
    screen.play("one\r\ntwo\r\nthree\r\nfour\r\n$ exboard");   // the prompt on the bottom row
    ASSERT_EQ(screen.cursor_row(), 4u);

    StatusLine line({5, 50}, false, "");
    BoardStatus s = sample();
    screen.play(line.setup(s));
    // The screen moved up one line to make room; the cursor is after the prompt still.
    EXPECT_EQ(screen.trimmed(2), "four");
    EXPECT_EQ(screen.trimmed(3), "$ exboard");
    EXPECT_EQ(screen.cursor_row(), 3u);
    EXPECT_EQ(screen.cursor_col(), 9u);
    EXPECT_EQ(screen.trimmed(4), " [*] t1234 12.35s 0C:P 1C:N IRQ4:u IER01 OE0");

    screen.play("\r\nboard says 1\r\nboard says 2\r\nboard says 3\r\nboard says 4\r\nlast");
    EXPECT_EQ(screen.trimmed(0), "board says 2");
    EXPECT_EQ(screen.trimmed(3), "last");
    EXPECT_EQ(screen.trimmed(4), " [*] t1234 12.35s 0C:P 1C:N IRQ4:u IER01 OE0") << "status line scrolled away";

    // A change redraws it and puts the cursor back where the output was.
    EXPECT_EQ(line.update(s), "") << "redrawn with nothing changed";
    s.led_lit = false;
    s.ticks = 1300;
    screen.play(line.update(s));
    EXPECT_EQ(screen.trimmed(4), " [ ] t1300 12.35s 0C:P 1C:N IRQ4:u IER01 OE0");
    screen.play("!");
    EXPECT_EQ(screen.trimmed(3), "last!");

    // Leaving: the status row is blank, everything else is as it was, and the whole screen
    // scrolls again.
    screen.play(line.teardown());
    EXPECT_EQ(screen.trimmed(4), "");
    EXPECT_EQ(screen.trimmed(3), "last!");
    EXPECT_EQ(screen.trimmed(0), "board says 2");
    screen.play("\r\n$ ");
    EXPECT_EQ(screen.cursor_row(), 4u);
    screen.play("\r\n");
    EXPECT_EQ(screen.trimmed(3), "$");   // scrolled: the region is the whole screen again
}

TEST(StatusLine, SetupFromTheMiddleOfTheScreenMovesNothing) {
    Screen screen(6, 30);
    screen.play("a\r\nb");
    StatusLine line({6, 30}, true, "");
    screen.play(line.setup(sample()));
    EXPECT_EQ(screen.trimmed(0), "a");
    EXPECT_EQ(screen.trimmed(1), "b");
    EXPECT_EQ(screen.cursor_row(), 1u);
    EXPECT_EQ(screen.cursor_col(), 1u);
}

TEST(StatusLine, FollowsTheTerminalWhenItIsResized) {
    Screen tall(8, 50);   // the same screen after it grew: the old bottom row is row 5
    StatusLine line({6, 50}, false, "");
    BoardStatus s = sample();
    tall.play(line.setup(s));
    tall.play("text\r\n");
    ASSERT_NE(tall.trimmed(5), "");
    tall.play(line.resize({8, 50}, s));
    EXPECT_EQ(tall.trimmed(5), "") << "old status row left on the screen";
    EXPECT_NE(tall.trimmed(7), "");
    EXPECT_EQ(tall.cursor_row(), 1u);
    for (int i = 0; i < 10; ++i) tall.play("\r\nmore");
    EXPECT_EQ(tall.trimmed(6), "more");
    EXPECT_NE(tall.trimmed(7), "") << "status row scrolled away after growing";

    // Shrunk to 4 rows with the cursor dragged onto the new bottom row.
    Screen small(4, 50);
    small.play("x\r\ny\r\nz\r\nw");
    ASSERT_EQ(small.cursor_row(), 3u);
    small.play(line.resize({4, 50}, s));
    EXPECT_EQ(small.cursor_row(), 2u);
    for (int i = 0; i < 5; ++i) small.play("\r\nline");
    EXPECT_EQ(small.trimmed(2), "line");
    EXPECT_EQ(small.trimmed(3), " [*] t1234 12.35s 0C:P 1C:N IRQ4:u IER01 OE0");

    // Too small for one: the whole screen is the scroll region again and nothing is drawn.
    EXPECT_FALSE(StatusLine({1, 40}, false).shown());
    small.play(line.resize({1, 40}, s));
    EXPECT_FALSE(line.shown());
    EXPECT_EQ(line.update(s), "");
    EXPECT_EQ(line.teardown(), "");
}

TEST(StatusLine, NeverWritesTheLastColumnNorClearsTheScreen) {
    StatusLine line({24, 80}, true, "Ctrl-A h: help");
    BoardStatus s = sample();
    s.note = std::string(200, 'n');
    for (const std::string& out : {line.setup(s), line.redraw(s), line.resize({30, 100}, s), line.teardown()}) {
        EXPECT_EQ(out.find("\x1b[2J"), std::string::npos);
        EXPECT_EQ(out.find("\x1b[1J"), std::string::npos);
        EXPECT_EQ(out.find("\x1b" "c"), std::string::npos);
    }
    for (const std::string& out : {line.setup(s), line.redraw(s), line.teardown()})
        EXPECT_EQ(out.find("\x1b[J"), std::string::npos) << "only a resize erases below the cursor";
    Screen screen(24, 80);
    screen.play(line.resize({24, 80}, s));
    EXPECT_EQ(screen.row(23).back(), ' ');
    EXPECT_EQ(screen.row(23).size(), 80u);
    EXPECT_EQ(screen.row(23)[78], 'n');
}

// What a resize erases: the rows below the cursor, where the terminal may have left pieces of
// the old line, and nothing at or above it; the cursor stays on its cell.
TEST(StatusLine, AResizeErasesOnlyBelowTheCursor) {
    Screen screen(12, 40);
    for (int i = 0; i < 5; ++i) screen.play("line " + std::to_string(i) + "\r\n");
    screen.play("abc");
    screen.play("\x1b" "7\x1b[9;1Hleft over\x1b[12;1Hleft over too\x1b" "8");
    StatusLine line({10, 40}, false, "");
    screen.play(line.resize({12, 40}, sample()));
    for (int i = 0; i < 5; ++i) EXPECT_EQ(screen.trimmed(i), "line " + std::to_string(i));
    EXPECT_EQ(screen.trimmed(5), "abc");
    EXPECT_EQ(screen.cursor_row(), 5u);
    EXPECT_EQ(screen.cursor_col(), 3u);
    for (unsigned r = 6; r < 11; ++r) EXPECT_EQ(screen.trimmed(r), "") << "row " << r;
    EXPECT_EQ(screen.trimmed(11).rfind(" [*] t1234 12.35s", 0), 0u) << screen.trimmed(11);
}

// A terminal that rewraps its lines on a resize (VTE, Konsole, kitty, tmux ...) wraps the old
// status line over two rows or more when it narrows, and joins them again when it widens;
// after each change, and after two at once, the status line stands alone on the bottom row.
struct RewrapCase {
    const char* name;
    std::vector<TerminalSize> sizes;   // the terminal's sizes, one after another
    bool looks_each_time;              // false: the status line hears only of the last
};
void PrintTo(const RewrapCase& c, std::ostream* os) { *os << c.name; }

class StatusLineRewrap : public ::testing::TestWithParam<RewrapCase> {};

TEST_P(StatusLineRewrap, NothingOfTheOldLineIsLeft) {
    const RewrapCase& c = GetParam();
    Screen screen(10, 80);
    BoardStatus s = sample();
    s.note = "a note long enough to make the status line fill the row";
    StatusLine line({10, 80}, false, "Ctrl-A h: help");
    screen.play(line.setup(s));
    for (int i = 0; i < 12; ++i) screen.play("the board's line " + std::to_string(i) + "\r\n");
    screen.play("$ ");
    const auto strays = [&] {
        std::string found;
        for (unsigned r = 0; r + 1 < screen.rows(); ++r)
            if (screen.row(r).find("t1234") != std::string::npos || screen.row(r).find("IRQ4") != std::string::npos ||
                screen.row(r).find("a note") != std::string::npos || screen.row(r).find("help") != std::string::npos)
                found += "row " + std::to_string(r) + ": " + screen.trimmed(r) + "\n";
        return found;
    };
    for (std::size_t i = 0; i < c.sizes.size(); ++i) {
        const TerminalSize size = c.sizes[i];
        screen.resize_rewrapping(size.rows, size.cols);
        if (!c.looks_each_time && i + 1 < c.sizes.size()) continue;
        screen.play(line.resize(size, s));
        SCOPED_TRACE(std::to_string(size.rows) + "x" + std::to_string(size.cols));
        EXPECT_EQ(strays(), "") << screen.text();
        EXPECT_EQ(screen.trimmed(size.rows - 1).rfind(" [*] ", 0), 0u) << screen.text();
        EXPECT_EQ(screen.trimmed(screen.cursor_row()), "$") << screen.text();
        EXPECT_EQ(screen.trimmed(screen.cursor_row() - 1), "the board's line 11") << screen.text();
    }
    // More output scrolls above the line, which stays.
    screen.play("\r\nmore\r\nand more");
    EXPECT_EQ(strays(), "") << screen.text();
    EXPECT_NE(screen.text().find("the board's line 11\n$\nmore\nand more\n"), std::string::npos) << screen.text();
    EXPECT_EQ(screen.trimmed(screen.rows() - 1).rfind(" [*] ", 0), 0u) << screen.text();
}

INSTANTIATE_TEST_SUITE_P(
    Sizes, StatusLineRewrap,
    ::testing::Values(RewrapCase{"NarrowerThenWider", {{10, 40}, {10, 80}}, true},
                      RewrapCase{"MuchNarrower", {{10, 25}}, true},
                      RewrapCase{"SmallerThenBigger", {{7, 30}, {12, 90}}, true},
                      RewrapCase{"NarrowerAndBackAtOnce", {{10, 40}, {10, 80}}, false},
                      RewrapCase{"WiderThenNarrower", {{10, 120}, {10, 80}}, true},
                      RewrapCase{"ShorterThenTaller", {{6, 80}, {10, 80}}, true}),
    [](const ::testing::TestParamInfo<RewrapCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace exboard
