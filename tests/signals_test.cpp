// Signals delivered to the exboard executable at seeded random points of a run: an interactive
// session of EXAM.COM on a real pseudo-terminal (its controlling terminal, as a shell gives
// it), and piped runs. Each signal ends the run or lets it go on as the README's table says,
// and the terminal comes back exactly as it was, its screen not cleared.
//
// The points are drawn from a fixed seed: a point is "as soon as the session is up" or "once
// the status line shows tick N", with 'q' keys typed at ticks drawn the same way. Sessions
// run with a 1000 Hz tick (pauses of 51 ms) and a line ten times as fast, paced to the wall
// clock; every wait is poll() with a generous time-out as a safety net only.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <string>
#include <vector>

#include "exam_fixture.h"
#include "exboard_child.h"
#include "flood_program.h"
#include "frontend_programs.h"

namespace exboard {
namespace {

using childtest::Exboard;
constexpr auto npos = std::string::npos;

const std::vector<std::string> QUICK = {"--tick-hz", "1000", "--uart-clock", "18432000"};

// splitmix64: the same numbers from the same seed with any standard library.
class Rng {
public:
    explicit Rng(std::uint64_t seed) : s_(seed) {}
    std::uint64_t next() {
        std::uint64_t z = (s_ += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
    unsigned below(unsigned n) { return static_cast<unsigned>(next() % n); }

private:
    std::uint64_t s_;
};

constexpr std::uint64_t SEED = 0x5EED0386;

// Modes a user may well have set, unlike a fresh pty's: whatever exboard restores must be
// these, not some default.
void users_modes(termios& t) {
    t.c_lflag &= ~static_cast<tcflag_t>(ECHOCTL);
    t.c_lflag |= ECHOE | ECHOK;
    t.c_iflag |= IUTF8 | IXANY;
    t.c_cc[VINTR] = 0x07;    // Ctrl-G interrupts here
    t.c_cc[VERASE] = 0x08;
    t.c_cc[VMIN] = 2;
    t.c_cc[VTIME] = 3;
    cfsetispeed(&t, B19200);
    cfsetospeed(&t, B19200);
}

// The tick count the status line shows ("tick 123" or, when narrow, "t123"); -1 if none.
long long status_tick(const std::string& bottom) {
    std::size_t at = bottom.find("tick ");
    if (at != npos) return std::stoll(bottom.substr(at + 5));
    for (at = bottom.find(" t"); at != npos; at = bottom.find(" t", at + 1))
        if (at + 2 < bottom.size() && std::isdigit(static_cast<unsigned char>(bottom[at + 2])))
            return std::stoll(bottom.substr(at + 2));
    return -1;
}

std::string signal_name(int sig) { return std::string("SIG") + sigabbrev_np(sig); }

// The rows of the screen above the status row.
std::vector<std::string> text_rows(Exboard& x) {
    std::vector<std::string> rows;
    for (unsigned r = 0; r + 1 < x.screen().rows(); ++r) rows.push_back(x.screen().trimmed(r));
    return rows;
}

// The last scroll region set (CSI top;bottom r, or CSI r for the whole screen) in `out`.
std::string last_scroll_region(const std::string& out) {
    std::string last;
    for (std::size_t at = out.find("\x1b["); at != npos; at = out.find("\x1b[", at + 1)) {
        std::size_t end = at + 2;
        while (end < out.size() && (std::isdigit(static_cast<unsigned char>(out[end])) || out[end] == ';')) ++end;
        if (end < out.size() && out[end] == 'r') last = out.substr(at, end + 1 - at);
    }
    return last;
}

// What a session must leave behind: the modes as they were, the status line gone, the whole
// screen the scroll region again, and what was on the screen still there, where it was.
void expect_terminal_given_back(Exboard& x, const std::vector<std::string>& shown_before) {
    EXPECT_TRUE(childtest::same_termios(x.modes(), x.modes_before())) << "the terminal's modes were not given back";
    EXPECT_EQ(x.bottom(), "") << "the status line was left on the screen";
    const std::string region = last_scroll_region(x.out());
    EXPECT_TRUE(region.empty() || region == "\x1b[r") << "the scroll region was left at " << examtest::visible(region);
    const std::vector<std::string> after = text_rows(x);
    for (std::size_t r = 0; r < shown_before.size(); ++r)
        EXPECT_EQ(after[r].compare(0, shown_before[r].size(), shown_before[r]), 0)
            << "row " << r << " was \"" << shown_before[r] << "\" and is now \"" << after[r] << "\"";
}

// A program file in a directory of its own, removed with it.
struct ProgramFile {
    std::string dir, path;
    explicit ProgramFile(const std::vector<std::uint8_t>& bytes) {
        char t[] = "/tmp/exboard-signals-XXXXXX";
        if (!mkdtemp(t)) throw std::runtime_error("mkdtemp");
        dir = t;
        path = dir + "/PROGRAM.COM";
        FILE* f = std::fopen(path.c_str(), "wb");
        if (!f || std::fwrite(bytes.data(), 1, bytes.size(), f) != bytes.size()) throw std::runtime_error(path);
        std::fclose(f);
    }
    ~ProgramFile() {
        std::remove(path.c_str());
        rmdir(dir.c_str());
    }
};

// ---- a session on a terminal --------------------------------------------------------------

struct Point {
    int sig;
    long long tick;                   // -1: as soon as the session shows anything
    std::vector<long long> q_ticks;   // a 'q' typed once the status line shows each of these
    std::string name;
};
void PrintTo(const Point& p, std::ostream* os) { *os << p.name; }

std::vector<Point> points() {
    Rng rng(SEED);
    std::vector<Point> all;
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) {
        for (int k = 0; k < 3; ++k) {
            Point p;
            p.sig = sig;
            p.tick = k == 0 ? -1 : 1 + static_cast<long long>(rng.below(400));
            if (p.tick > 0) {
                const unsigned qs = rng.below(3);
                for (unsigned i = 0; i < qs; ++i) p.q_ticks.push_back(1 + rng.below(static_cast<unsigned>(p.tick)));
                std::sort(p.q_ticks.begin(), p.q_ticks.end());
            }
            p.name = std::string(sigabbrev_np(sig)) + (p.tick < 0 ? "_at_once" : "_at_tick_" + std::to_string(p.tick)) +
                     "_after_" + std::to_string(p.q_ticks.size()) + "_q";
            all.push_back(p);
        }
    }
    return all;
}

Exboard::Setup session_setup(std::vector<std::string> args, unsigned rows = 50, unsigned cols = 160) {
    Exboard::Setup s;
    s.args = QUICK;
    s.args.insert(s.args.end(), args.begin(), args.end());
    s.input = Exboard::Input::Terminal;
    s.rows = rows;
    s.cols = cols;
    s.modes = users_modes;
    return s;
}

// Types the planned keys and waits for the planned point.
bool reach(Exboard& x, const Point& p) {
    if (p.tick < 0) return x.wait_for([&] { return !x.out().empty(); }, "the session to show anything");
    for (long long t : p.q_ticks) {
        if (!x.wait_for([&] { return status_tick(x.bottom()) >= t; }, "tick " + std::to_string(t))) return false;
        x.type("q");
    }
    return x.wait_for([&] { return status_tick(x.bottom()) >= p.tick; }, "tick " + std::to_string(p.tick));
}

class SignalsOnATerminal : public ::testing::TestWithParam<Point> {};

// SIGINT, SIGTERM, SIGHUP and SIGPIPE sent to a session end it by that signal (kill -INT is
// not the Ctrl-C key, which is a byte for the board), after the terminal has been given back.
TEST_P(SignalsOnATerminal, AnEndingSignalEndsTheSessionByItselfAndGivesTheTerminalBack) {
    const Point& p = GetParam();
    Exboard x(session_setup({EXAM_COM_PATH}));
    ASSERT_TRUE(reach(x, p));
    const std::vector<std::string> shown_before = text_rows(x);
    ASSERT_EQ(kill(x.pid(), p.sig), 0);
    const int status = x.wait_end();
    ASSERT_TRUE(WIFSIGNALED(status)) << childtest::describe_status(status) << "\n" << x.err();
    EXPECT_EQ(WTERMSIG(status), p.sig) << childtest::describe_status(status);
    expect_terminal_given_back(x, shown_before);
}

INSTANTIATE_TEST_SUITE_P(Signals, SignalsOnATerminal, ::testing::ValuesIn(points()),
                         [](const ::testing::TestParamInfo<Point>& info) { return info.param.name; });

// SIGWINCH, from the kernel as the window changes size and sent bare, at seeded points: the
// session goes on, the status line moves to the new bottom row and nowhere else, the board's
// output keeps scrolling above it, and the quit key gives the terminal back as it was.
TEST(SignalsOnATerminalGoingOn, AWindowChangeRedrawsAndTheSessionGoesOn) {
    Rng rng(SEED ^ SIGWINCH);
    unsigned rows = 50, cols = 160;
    Exboard x(session_setup({EXAM_COM_PATH}, rows, cols));
    ASSERT_TRUE(x.wait_for([&] { return status_tick(x.bottom()) >= 0; }, "the status line"));
    long long tick = 0;
    for (int i = 0; i < 6; ++i) {
        tick += 1 + rng.below(60);
        ASSERT_TRUE(x.wait_for([&] { return status_tick(x.bottom()) >= tick; }, "tick " + std::to_string(tick)));
        if (rng.below(3) == 0) {
            SCOPED_TRACE("a bare SIGWINCH at tick " + std::to_string(tick));
            ASSERT_EQ(kill(x.pid(), SIGWINCH), 0);
        } else {
            rows = 12 + rng.below(40);
            cols = 80 + rng.below(120);
            SCOPED_TRACE("resized to " + std::to_string(rows) + "x" + std::to_string(cols) + " at tick " +
                         std::to_string(tick));
            x.resize(rows, cols);
        }
        const long long at = status_tick(x.bottom());
        ASSERT_TRUE(x.wait_for([&] { return status_tick(x.bottom()) > std::max(at, tick) + 20; },
                               "the status line to go on after the signal"));
        for (unsigned r = 0; r + 1 < x.screen().rows(); ++r)
            EXPECT_EQ(status_tick(x.screen().trimmed(r)), -1) << "a status line left on row " << r;
    }
    // The program's output still scrolls in the region above the status line.
    x.type("q");
    ASSERT_TRUE(x.wait_for(
        [&] { return x.screen().text().find("Exam2 ----- Interrupt 를 사용합니다.") != npos && status_tick(x.bottom()) >= 0; },
        "Exam2's banner above the status line"));
    const std::vector<std::string> shown_before = text_rows(x);
    x.type("\x01x");
    const int status = x.wait_end();
    ASSERT_TRUE(WIFEXITED(status)) << childtest::describe_status(status) << "\n" << x.err();
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_NE(x.err().find("exboard: quit after"), npos) << x.err();
    expect_terminal_given_back(x, shown_before);
}

// The keys that raise signals in a cooked terminal, Ctrl-C, Ctrl-\ and Ctrl-Z (and this user's
// interrupt key, Ctrl-G), are bytes for the board: the echo program sends them back and ends
// on 'q' with its own status.
TEST(SignalsOnATerminalGoingOn, KeysThatWouldRaiseSignalsAreBytesForTheBoard) {
    const ProgramFile echo(frontendtest::ECHO_COM);
    Exboard x(session_setup({echo.path}));
    ASSERT_TRUE(x.wait_for([&] { return status_tick(x.bottom()) >= 0; }, "the status line"));
    const std::string keys = "\x03\x1c\x1a\x07";
    x.type(keys);
    ASSERT_TRUE(x.wait_for([&] { return x.out().find(keys) != npos; }, "the keys echoed"));
    x.type("q");
    const int status = x.wait_end();
    ASSERT_TRUE(WIFEXITED(status)) << childtest::describe_status(status) << "\n" << x.err();
    EXPECT_EQ(WEXITSTATUS(status), 7);
    EXPECT_TRUE(childtest::same_termios(x.modes(), x.modes_before()));
}

// The terminal stops reading (a frozen window, a stalled connection) while a program fills it
// with text: exboard waits to write, the board with it. SIGTERM then still ends it by itself,
// with the modes given back.
TEST(SignalsOnATerminalEnding, ASignalWhileTheTerminalReadsNothingStillEndsTheSession) {
    std::string block;
    for (int i = 0; i < 80; ++i) block += std::to_string(1000 + i) + " the quick brown fox jumps over the lazy dog\r\n";
    const ProgramFile flood(floodtest::flood_com(400, block, true, 5));
    Exboard::Setup s = session_setup({}, 24, 120);
    s.args = {"--uart-clock", "100000000", flood.path};   // the line as fast as it goes
    Exboard x(s);
    x.hold_terminal(true);
    ASSERT_TRUE(x.wait_for([&] { return x.waiting_on_terminal() >= 2048; }, "the terminal to fill up"));
    ASSERT_EQ(kill(x.pid(), SIGTERM), 0);
    const int status = x.wait_end();
    ASSERT_TRUE(WIFSIGNALED(status)) << childtest::describe_status(status) << "\n" << x.err();
    EXPECT_EQ(WTERMSIG(status), SIGTERM);
    EXPECT_TRUE(childtest::same_termios(x.modes(), x.modes_before())) << "the terminal's modes were not given back";
    x.hold_terminal(false);
    x.wait_for([] { return true; }, "");   // plays what was left to read: nothing on it clears the screen
}

// The terminal goes away (its window is closed): exboard, whose controlling terminal it was,
// gets SIGHUP from the kernel and ends by it.
TEST(SignalsOnATerminalEnding, TheTerminalHangingUpEndsTheSessionBySighup) {
    Exboard x(session_setup({EXAM_COM_PATH}));
    ASSERT_TRUE(x.wait_for([&] { return status_tick(x.bottom()) >= 1 + static_cast<long long>(Rng(SEED ^ SIGHUP).below(200)); },
                           "the session to run a while"));
    x.hang_up();
    const int status = x.wait_end();
    ASSERT_TRUE(WIFSIGNALED(status)) << childtest::describe_status(status) << "\n" << x.err();
    EXPECT_EQ(WTERMSIG(status), SIGHUP);
}

// ---- piped runs --------------------------------------------------------------------------

// The whole sequence as keys, ending each experiment with 'q'; the farewell comes only after
// the last. Typed 100 ms apart, which with 51 ms pauses gives each key a pause of its own.
const std::string KEYS_BEFORE_LAST = "ab1\nq" "xy" "q" "cd\r";
const std::vector<std::string> PIPED = {"--tick-hz", "1000", "--uart-clock", "18432000", "--key-interval", "100ms"};

std::string utf8_shown(std::initializer_list<examtest::Text> list) {
    std::string s;
    for (const examtest::Text& t : list) s += examtest::crlf(t.utf8);
    return s;
}

// What the piped run writes up to the last key, as UTF-8, and the least of it that is
// surely written before the board takes that key.
std::string piped_output_before_last() {
    using namespace examtest::texts;
    return utf8_shown({SPECIAL_BANNER, SPECIAL_DIGITS, QUIT}) + "ab6ab6\r\n" +
           utf8_shown({EXAM2_BANNER, SHOWN_AS_CAPITAL, LED_PER_KEY, QUIT}) + "XY" +
           utf8_shown({EXAM2A_BANNER, ALL_CAPITALS, ENTER_SENDS_LINE, QUIT}) + "CD";
}

struct PipePoint {
    bool sigpipe_ignored;
    std::size_t read_first;   // bytes of standard output read before its reader goes away
    std::string name;
};
void PrintTo(const PipePoint& p, std::ostream* os) { *os << p.name; }

std::vector<PipePoint> pipe_points() {
    Rng rng(SEED ^ SIGPIPE);
    const std::size_t most = piped_output_before_last().size();
    std::vector<PipePoint> all;
    for (bool ignored : {false, true})
        for (int k = 0; k < 3; ++k) {
            const std::size_t n = k == 0 ? 0 : rng.below(static_cast<unsigned>(most + 1));
            all.push_back({ignored, n, std::string(ignored ? "ignored" : "default") + "_after_" + std::to_string(n) + "_bytes"});
        }
    return all;
}

class SignalsInAPipedRun : public ::testing::TestWithParam<PipePoint> {};

// Standard output's reader goes away after a seeded number of bytes. The run reads keys 64
// ahead and waits while fewer have come, so with the last key withheld (behind 63 more that
// are never needed) it stops just short of the farewell, and writes again only once input
// ends: SIGPIPE then ends it, or, where SIGPIPE is ignored, the failed write does, with
// status 1 and one line saying so.
TEST_P(SignalsInAPipedRun, TheReaderGoingAwayEndsTheRun) {
    const PipePoint& p = GetParam();
    Exboard::Setup s;
    s.args = PIPED;
    s.args.push_back(EXAM_COM_PATH);
    s.input = Exboard::Input::Pipe;
    s.stdin_bytes = KEYS_BEFORE_LAST + "q" + std::string(62, 'z');
    s.ignore_sigpipe = p.sigpipe_ignored;
    Exboard x(s);
    x.read_output(p.read_first);
    ASSERT_EQ(x.out(), piped_output_before_last().substr(0, p.read_first));
    x.close_output();
    x.close_input();
    const int status = x.wait_end();
    if (!p.sigpipe_ignored) {
        ASSERT_TRUE(WIFSIGNALED(status)) << childtest::describe_status(status) << "\n" << x.err();
        EXPECT_EQ(WTERMSIG(status), SIGPIPE);
        EXPECT_EQ(x.err(), "");
    } else {
        ASSERT_TRUE(WIFEXITED(status)) << childtest::describe_status(status) << "\n" << x.err();
        EXPECT_EQ(WEXITSTATUS(status), 1);
        EXPECT_EQ(x.err(), "exboard: standard output: Broken pipe\n");
    }
}

INSTANTIATE_TEST_SUITE_P(Signals, SignalsInAPipedRun, ::testing::ValuesIn(pipe_points()),
                         [](const ::testing::TestParamInfo<PipePoint>& info) { return info.param.name; });

// The other signals, to a piped run waiting for its input: the ending ones end it by
// themselves; SIGWINCH changes nothing, and the run then goes to its end.
TEST(SignalsInAPipedRunOthers, EndItByThemselvesExceptAWindowChange) {
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGWINCH}) {
        SCOPED_TRACE(signal_name(sig));
        Exboard::Setup s;
        s.args = PIPED;
        s.args.push_back(EXAM_COM_PATH);
        s.input = Exboard::Input::Pipe;
        s.stdin_bytes = "ab1\n";   // fewer than it reads ahead: it waits for more
        Exboard x(s);
        ASSERT_EQ(kill(x.pid(), sig), 0);
        if (sig == SIGWINCH) {
            x.type("q" "xy" "q" "cd\r" "q");
            x.close_input();
            x.read_output(npos);
            const int status = x.wait_end();
            ASSERT_TRUE(WIFEXITED(status)) << childtest::describe_status(status) << "\n" << x.err();
            EXPECT_EQ(WEXITSTATUS(status), 0);
            EXPECT_EQ(x.out(), piped_output_before_last() + "cd\r\n" + utf8_shown({examtest::texts::FAREWELL}));
        } else {
            const int status = x.wait_end();
            ASSERT_TRUE(WIFSIGNALED(status)) << childtest::describe_status(status);
            EXPECT_EQ(WTERMSIG(status), sig);
        }
    }
}

}  // namespace
}  // namespace exboard
