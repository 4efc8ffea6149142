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

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <boost/property_tree/ptree.hpp>
#include <boost/property_tree/xml_parser.hpp>
#include <cctype>
#include <cstdint>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "automation/scenario.h"
#include "automation_vcd_reader.h"
#include "exam_fixture.h"
#include "exboard_child.h"
#include "flood_program.h"
#include "frontend_programs.h"
#include "junit_checker.h"
#include "scratch_dir.h"
#include "text/charset.h"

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


// ---- every file written up to the signal ------------------------------------------------

// Each way of running, signalled once the program has answered keys typed on its line: the
// files the run writes are whole up to that moment and well-formed, and agree with one
// another and with what the line's far side got: the serial log is the trace's transmitted
// bytes and the waveform's TXD; the input log is what was typed, the trace's received bytes;
// the recorded scenario loads and replays on the program; the JUnit report parses and marks
// the run interrupted. Then exboard ends by the signal.
enum class Mode { Terminal, TerminalScripted, Piped, PipedScripted, PtyScripted, TcpScripted, Grading };

struct FilesCase {
    Mode mode;
    int sig;
    std::string name;
};
void PrintTo(const FilesCase& c, std::ostream* os) { *os << c.name; }

std::vector<FilesCase> files_cases() {
    const std::vector<std::pair<Mode, std::string>> modes = {
        {Mode::Terminal, "terminal"}, {Mode::TerminalScripted, "terminal_scripted"}, {Mode::Piped, "piped"},
        {Mode::PipedScripted, "piped_scripted"}, {Mode::PtyScripted, "pty_line_scripted"},
        {Mode::TcpScripted, "tcp_line_scripted"}, {Mode::Grading, "grading"}};
    const int sigs[] = {SIGTERM, SIGINT, SIGHUP, SIGPIPE};
    std::vector<FilesCase> all;
    for (std::size_t i = 0; i < modes.size(); ++i) {
        const int sig = sigs[i % 4];
        all.push_back({modes[i].first, sig, modes[i].second + "_" + sigabbrev_np(sig)});
    }
    // SIGPIPE sent to a piped run whose standard output is still read: it ends it all the same.
    all.push_back({Mode::Piped, SIGPIPE, "piped_PIPE"});
    return all;
}

std::string file_text(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::ostringstream s;
    s << f.rdbuf();
    return s.str();
}

bool has_scenario(Mode m) { return m != Mode::Grading; }
bool has_junit(Mode m) { return m != Mode::Terminal && m != Mode::Piped; }

// The bytes of the trace's uart lines of one direction ("tx" or "rx").
std::string trace_bytes(const std::string& trace, const std::string& dir) {
    std::string bytes;
    std::istringstream in(trace);
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream words(line);
        std::string insns, seconds, kind, d, value;
        words >> insns >> seconds >> kind >> d >> value;
        if (kind == "uart" && d == dir && value.rfind("0x", 0) == 0)
            bytes += static_cast<char>(std::stoul(value.substr(2), nullptr, 16));
    }
    return bytes;
}

// The bytes on the waveform's TXD whose frames end before its last time stamp, read as a
// UART reads them; a bit lasts as long as the shortest level on the line.
std::string vcd_tx_bytes(const testing::Waves& w) {
    std::string bytes;
    const auto& ch = w.changes.at(w.id_of.at("txd"));
    std::uint64_t bit_ns = ~0ull;
    for (std::size_t i = 2; i < ch.size(); ++i) bit_ns = std::min(bit_ns, ch[i].first - ch[i - 1].first);
    const std::uint64_t last = w.stamps.empty() ? 0 : w.stamps.back();
    std::uint64_t busy_until = 0;
    for (std::size_t i = 1; i < ch.size(); ++i) {
        if (ch[i].second != "0" || ch[i].first < busy_until) continue;
        if (w.at("txd", ch[i].first - 1) != "1") continue;
        const std::uint64_t start = ch[i].first;
        if (start + bit_ns * 10 > last) break;
        unsigned byte = 0;
        for (unsigned b = 0; b < 8; ++b)
            if (w.at("txd", start + bit_ns * (2 * b + 3) / 2) == "1") byte |= 1u << b;
        bytes += static_cast<char>(byte);
        busy_until = start + bit_ns * 10;
    }
    return bytes;
}

// What a session wrote of the board's own output: without the status line's drawing (between
// a cursor save and its restore) and the other control sequences.
std::string board_output(const std::string& out) {
    std::string text;
    for (std::size_t i = 0; i < out.size(); ++i) {
        if (out[i] != '\x1b' || i + 1 >= out.size()) {
            text += out[i];
        } else if (out[i + 1] == '7') {
            const std::size_t end = out.find("\x1b" "8", i);
            if (end == npos) break;
            i = end + 1;
        } else if (out[i + 1] == '[') {
            std::size_t end = i + 2;
            while (end < out.size() && !(out[end] >= 0x40 && out[end] <= 0x7E)) ++end;
            i = end;
        } else {
            ++i;
        }
    }
    return text;
}

// The line's far side for the pty and TCP modes.
int open_pty_line(const std::string& err) {
    const std::string mark = "serial line on ";
    const std::size_t at = err.find(mark);
    if (at == npos) return -1;
    const std::string device = err.substr(at + mark.size(), err.find_first_of(" ;\n", at + mark.size()) - at - mark.size());
    const int fd = open(device.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return -1;
    termios t{};
    tcgetattr(fd, &t);
    cfmakeraw(&t);
    tcsetattr(fd, TCSANOW, &t);
    return fd;
}

int connect_tcp_line(const std::string& err) {
    const std::string mark = "serial line on tcp 127.0.0.1:";
    const std::size_t at = err.find(mark);
    if (at == npos) return -1;
    const int port = std::stoi(err.substr(at + mark.size()));
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        close(fd);
        return -1;
    }
    fcntl(fd, F_SETFL, O_NONBLOCK);
    return fd;
}

class SignalsFlushFiles : public ::testing::TestWithParam<FilesCase> {};

TEST_P(SignalsFlushFiles, EveryFileIsWholeUpToTheSignal) {
    const FilesCase& c = GetParam();
    testdir::ScratchDir dir("signal-files");
    const std::string log = dir.path + "/line.log", input = dir.path + "/input.log", trace = dir.path + "/run.trace",
                      vcd = dir.path + "/run.vcd", scenario = dir.path + "/run.yaml", junit = dir.path + "/run.xml";
    const std::string keys = "ab1\n";
    // What the far side has had once the program answered the keys: the opening, the line.
    const std::string answered_utf8 = utf8_shown({examtest::texts::SPECIAL_BANNER, examtest::texts::SPECIAL_DIGITS,
                                                  examtest::texts::QUIT}) + "ab6ab6\r\n";
    const std::string answered = examtest::special_opening() + "ab6ab6\r\n";

    Exboard::Setup s;
    s.args = QUICK;
    if (c.mode == Mode::Grading) {
        // A program that passes at once, then EXAM.COM, which waits for keys that never come.
        const std::string quick = dir.write("QUICK.COM", std::vector<std::uint8_t>{0xB8, 0x00, 0x4C, 0xCD, 0x21});
        s.args.insert(s.args.end(), {"--timeout", "100000s", "--junit-file", junit, quick, EXAM_COM_PATH});
    } else {
        s.args.insert(s.args.end(), {"--serial-log-file", log, "--serial-input-log-file", input, "--trace-file", trace,
                                     "--trace-filter", "uart,led", "--vcd-file", vcd, "--record-scenario", scenario});
        if (has_junit(c.mode)) s.args.insert(s.args.end(), {"--timeout", "100000s", "--junit-file", junit});
        if (c.mode == Mode::Piped) s.args.insert(s.args.end(), {"--idle-exit", "100000s"});
        if (c.mode == Mode::Piped || c.mode == Mode::PipedScripted) s.args.insert(s.args.end(), {"--key-interval", "100ms"});
        if (c.mode == Mode::PtyScripted) s.args.insert(s.args.end(), {"--serial", "pty"});
        if (c.mode == Mode::TcpScripted) s.args.insert(s.args.end(), {"--serial", "tcp:127.0.0.1:0"});
        s.args.push_back(EXAM_COM_PATH);
    }
    if (c.mode == Mode::Terminal || c.mode == Mode::TerminalScripted) {
        s.input = Exboard::Input::Terminal;
        s.rows = 50;
        s.cols = 160;
        s.modes = users_modes;
    } else if (c.mode == Mode::Piped || c.mode == Mode::PipedScripted) {
        s.input = Exboard::Input::Pipe;
        s.stdin_bytes = keys;
    }
    Exboard x(s);

    int line = -1;
    std::string far_side;   // what the line's client read
    switch (c.mode) {
    case Mode::Terminal:
    case Mode::TerminalScripted:
        ASSERT_TRUE(x.wait_for([&] { return x.screen().text().find("다음 실험으로 갑니다.") != npos; }, "the opening"));
        for (char k : keys) {
            const std::size_t before = x.out().size();
            x.type(std::string(1, k));
            ASSERT_TRUE(x.wait_for([&] { return x.out().size() > before; }, std::string("the answer to ") + k));
        }
        ASSERT_TRUE(x.wait_for([&] { return board_output(x.out()).find("ab6ab6\r\n") != npos; }, "the line answered"));
        break;
    case Mode::Piped:
    case Mode::PipedScripted: {
        x.close_input();
        // A scripted run, once all is typed, runs on in one stretch as long as its checks allow,
        // and passes on what came only after it: the answer to Enter is left for the end.
        const std::string before = c.mode == Mode::Piped ? answered_utf8 : answered_utf8.substr(0, answered_utf8.size() - 5);
        x.read_output(before.size());
        ASSERT_EQ(x.out(), before);
        break;
    }
    case Mode::PtyScripted:
    case Mode::TcpScripted: {
        ASSERT_TRUE(x.wait_for([&] { return x.err().find(c.mode == Mode::PtyScripted ? "/dev/pts/" : ", raw bytes") != npos; },
                               "the line's address"));
        line = c.mode == Mode::PtyScripted ? open_pty_line(x.err()) : connect_tcp_line(x.err());
        ASSERT_GE(line, 0) << x.err();
        const auto got = [&](const std::string& what) {
            return x.wait_for([&] { childtest::read_waiting(line, far_side); return far_side.find(what) != npos; },
                              "\"" + examtest::visible(what) + "\" on the line", {line});
        };
        ASSERT_TRUE(got(examtest::special_opening()));
        for (char k : keys) {
            const std::size_t before = far_side.size();
            ASSERT_EQ(write(line, &k, 1), 1);
            ASSERT_TRUE(x.wait_for([&] { childtest::read_waiting(line, far_side); return far_side.size() > before; },
                                   std::string("the answer to ") + k, {line}));
        }
        ASSERT_TRUE(got("ab6ab6\r\n"));
        break;
    }
    case Mode::Grading:
        ASSERT_TRUE(x.wait_for_err("QUICK.COM: pass"));
        break;
    }

    // Surely on the line and answered by then; the Enter too, but in a scripted piped run.
    const bool enter_may_wait = c.mode == Mode::PipedScripted;
    const std::string typed_first = enter_may_wait ? keys.substr(0, 3) : keys;
    const std::string answered_first = enter_may_wait ? answered.substr(0, answered.size() - 5) : answered;
    ASSERT_EQ(kill(x.pid(), c.sig), 0);
    if (c.mode == Mode::Piped || c.mode == Mode::PipedScripted) x.read_output(npos);
    const int status = x.wait_end();
    if (line >= 0) {
        childtest::read_waiting(line, far_side);
        close(line);
    }
    ASSERT_TRUE(WIFSIGNALED(status)) << childtest::describe_status(status) << "\n" << x.err();
    EXPECT_EQ(WTERMSIG(status), c.sig) << childtest::describe_status(status);
    if (s.input == Exboard::Input::Terminal)
        EXPECT_TRUE(childtest::same_termios(x.modes(), x.modes_before())) << "the terminal's modes were not given back";

    if (c.mode != Mode::Grading) {
        const std::string got_log = file_text(log), got_input = file_text(input), got_trace = file_text(trace);
        {
            SCOPED_TRACE("the serial log");
            EXPECT_EQ(got_log.compare(0, answered_first.size(), answered_first), 0) << examtest::visible(got_log);
            if (c.mode == Mode::Piped || c.mode == Mode::PipedScripted) EXPECT_EQ(decode_euckr(got_log), x.out());
            if (line >= 0) EXPECT_EQ(got_log.compare(0, far_side.size(), far_side), 0) << "the line's client got more";
        }
        {
            SCOPED_TRACE("the serial input log");
            EXPECT_EQ(got_input.compare(0, typed_first.size(), typed_first), 0) << examtest::visible(got_input);
            EXPECT_EQ(keys.compare(0, got_input.size(), got_input), 0) << examtest::visible(got_input);
        }
        {
            SCOPED_TRACE("the trace");
            ASSERT_FALSE(got_trace.empty());
            EXPECT_EQ(got_trace.back(), '\n') << "the trace ends in the middle of a line";
            EXPECT_EQ(trace_bytes(got_trace, "tx"), got_log);
            EXPECT_EQ(trace_bytes(got_trace, "rx"), got_input);
        }
        {
            SCOPED_TRACE("the waveform");
            const std::string text = file_text(vcd);
            EXPECT_NE(text.find("$enddefinitions $end"), npos);
            const testing::Waves w = testing::parse_vcd(text);
            ASSERT_FALSE(w.stamps.empty());
            EXPECT_TRUE(std::is_sorted(w.stamps.begin(), w.stamps.end()));
            EXPECT_EQ(vcd_tx_bytes(w), got_log);
        }
        {
            SCOPED_TRACE("the recorded scenario");
            Scenario loaded;
            ASSERT_NO_THROW(loaded = load_scenario(scenario, TimeConfig{})) << file_text(scenario);
            std::string typed;
            std::size_t waits = 0;
            for (const Step& step : loaded.steps) {
                if (step.kind == StepKind::WriteSerial) typed += step.bytes;
                waits += step.kind == StepKind::WaitSerial;
            }
            EXPECT_EQ(typed, got_input);
            EXPECT_GE(waits, 1u);
            Exboard::Setup replay;
            replay.args = QUICK;
            replay.args.insert(replay.args.end(), {"--scenario", scenario, "--timeout", "100s", EXAM_COM_PATH});
            Exboard r(replay);
            const int replayed = r.wait_end();
            ASSERT_TRUE(WIFEXITED(replayed)) << childtest::describe_status(replayed);
            EXPECT_EQ(WEXITSTATUS(replayed), 0) << r.err();
            EXPECT_NE(r.err().find("[exboard] pass: scenario"), npos) << r.err();
        }
    }
    if (has_junit(c.mode)) {
        SCOPED_TRACE("the JUnit report");
        boost::property_tree::ptree tree;
        ASSERT_NO_THROW(boost::property_tree::read_xml(junit, tree)) << file_text(junit);
        EXPECT_EQ(junit_checker::problems(junit), std::vector<std::string>{}) << file_text(junit);
        std::vector<std::string> verdicts;
        for (const auto& [tag, suite] : tree.get_child("testsuites"))
            if (tag == "testsuite")
                for (const auto& [ptag, prop] : suite.get_child("properties"))
                    if (ptag == "property" && prop.get<std::string>("<xmlattr>.name") == "verdict")
                        verdicts.push_back(prop.get<std::string>("<xmlattr>.value"));
        const std::vector<std::string> wanted = c.mode == Mode::Grading ? std::vector<std::string>{"pass", "interrupted"}
                                                                         : std::vector<std::string>{"interrupted"};
        EXPECT_EQ(verdicts, wanted);
        EXPECT_NE(file_text(junit).find(std::string("ended by SIG") + sigabbrev_np(c.sig)), npos) << file_text(junit);
    }
}

INSTANTIATE_TEST_SUITE_P(Signals, SignalsFlushFiles, ::testing::ValuesIn(files_cases()),
                         [](const ::testing::TestParamInfo<FilesCase>& info) { return info.param.name; });

// ---- a run that waits, and a second signal ------------------------------------------------

// A run that waits for something other than the board (its line's first client, a terminal
// program to open its pty, gdb to let the held board go) still ends by a signal, in order: its
// report is written, the run interrupted before any virtual time passed.
struct WaitingCase {
    std::vector<std::string> args;
    std::string waiting;   // what stderr says once it waits
    int sig;
    std::string name;
};
void PrintTo(const WaitingCase& c, std::ostream* os) { *os << c.name; }

class SignalsWhileWaiting : public ::testing::TestWithParam<WaitingCase> {};

TEST_P(SignalsWhileWaiting, EndTheRunInOrder) {
    const WaitingCase& c = GetParam();
    testdir::ScratchDir dir("signal-waiting");
    const std::string junit = dir.path + "/run.xml", log = dir.path + "/line.log";
    Exboard::Setup s;
    s.args = c.args;
    s.args.insert(s.args.end(), {"--timeout", "30s", "--junit-file", junit, "--serial-log-file", log, EXAM_COM_PATH});
    s.input = Exboard::Input::Pipe;
    s.stdin_bytes = "ab1\n";
    Exboard x(s);
    x.close_input();
    ASSERT_TRUE(x.wait_for_err(c.waiting));
    ASSERT_EQ(kill(x.pid(), c.sig), 0);
    const int status = x.wait_end();
    ASSERT_TRUE(WIFSIGNALED(status)) << childtest::describe_status(status) << "\n" << x.err();
    EXPECT_EQ(WTERMSIG(status), c.sig);
    boost::property_tree::ptree tree;
    ASSERT_NO_THROW(boost::property_tree::read_xml(junit, tree)) << file_text(junit);
    EXPECT_EQ(junit_checker::problems(junit), std::vector<std::string>{}) << file_text(junit);
    std::map<std::string, std::string> properties;
    for (const auto& [tag, prop] : tree.get_child("testsuites.testsuite.properties"))
        if (tag == "property") properties[prop.get<std::string>("<xmlattr>.name")] = prop.get<std::string>("<xmlattr>.value");
    EXPECT_EQ(properties["verdict"], "interrupted");
    EXPECT_EQ(properties["virtual-instructions"], "0");
    struct stat st {};
    EXPECT_EQ(lstat(log.c_str(), &st), 0) << "the serial log was not written";
}

INSTANTIATE_TEST_SUITE_P(
    Signals, SignalsWhileWaiting,
    ::testing::Values(WaitingCase{{"--serial", "tcp:127.0.0.1:0"}, "virtual time starts when a client connects",
                                  SIGTERM, "for_a_tcp_client"},
                      WaitingCase{{"--serial", "unix:/tmp/exboard-signals-waiting-" + std::to_string(getpid()) + ".sock"},
                                  "virtual time starts when a client connects", SIGHUP, "for_a_unix_socket_client"},
                      WaitingCase{{"--serial", "pty,wait=on"}, "virtual time starts when a terminal program opens it",
                                  SIGINT, "for_the_pty_to_be_opened"},
                      WaitingCase{{"--gdb", "tcp::0", "-S"}, "the board is held until gdb says continue", SIGTERM,
                                  "held_for_gdb"}),
    [](const ::testing::TestParamInfo<WaitingCase>& info) { return info.param.name; });

// A session whose trace goes to a pipe that its reader no longer empties is stuck writing it:
// the first SIGTERM is noted, but the run cannot close while the trace waits. A second one
// ends exboard at once, by the signal, with the terminal given back all the same.
TEST(SignalsOnATerminalEnding, ASecondSignalEndsARunStuckInItsFiles) {
    testdir::ScratchDir dir("signal-stuck");
    const std::string fifo = dir.path + "/trace";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    Exboard x(session_setup({"--trace-file", fifo, "--trace-filter", "all", EXAM_COM_PATH}));
    int waiting = 0;
    ASSERT_TRUE(x.wait_for([&] { return ioctl(reader, FIONREAD, &waiting) == 0 && waiting >= 65536; },
                           "the trace's pipe to fill up"));
    const std::vector<std::string> shown_before = text_rows(x);
    ASSERT_EQ(kill(x.pid(), SIGTERM), 0);
    // Two sent at once would be one: the second goes once the first has been taken.
    const auto pending = [&] {
        std::ifstream in("/proc/" + std::to_string(x.pid()) + "/status");
        std::string line;
        while (std::getline(in, line))
            if (line.rfind("ShdPnd:", 0) == 0) return (std::stoull(line.substr(7), nullptr, 16) >> (SIGTERM - 1)) & 1;
        return 0ull;
    };
    ASSERT_TRUE(x.wait_for([&] { return pending() == 0; }, "the first SIGTERM taken"));
    // Taken, and exboard still there (waiting to write its trace), not ended half-way.
    std::string state;
    std::ifstream proc("/proc/" + std::to_string(x.pid()) + "/stat");
    std::getline(proc, state);
    const std::size_t paren = state.rfind(')');
    ASSERT_NE(paren, npos) << state;
    EXPECT_NE(state.substr(paren + 2, 1), "Z") << "the first signal ended a run that had not closed";
    ASSERT_EQ(kill(x.pid(), SIGTERM), 0);
    const int status = x.wait_end();
    close(reader);
    ASSERT_TRUE(WIFSIGNALED(status)) << childtest::describe_status(status) << "\n" << x.err();
    EXPECT_EQ(WTERMSIG(status), SIGTERM);
    EXPECT_TRUE(childtest::same_termios(x.modes(), x.modes_before())) << "the terminal's modes were not given back";
    EXPECT_EQ(x.bottom(), "") << "the status line was left on the screen";
}


// The waveform a signal leaves is one that sigrok reads (Debian's sigrok-cli, which reads none
// from a file with the 8-bit buses: they are left out here), up to where the run was stopped.
TEST(SignalsOnATerminalEnding, TheWaveformASignalLeavesIsOneSigrokReads) {
    if (access("/usr/bin/sigrok-cli", X_OK) != 0) GTEST_SKIP() << "no sigrok-cli here";
    testdir::ScratchDir dir("signal-sigrok");
    const std::string vcd = dir.path + "/run.vcd";
    Exboard x(session_setup({"--vcd-file", vcd, "--vcd-no-buses", EXAM_COM_PATH}));
    ASSERT_TRUE(x.wait_for([&] { return x.screen().text().find("다음 실험으로 갑니다.") != npos; }, "the opening"));
    ASSERT_EQ(kill(x.pid(), SIGTERM), 0);
    const int status = x.wait_end();
    ASSERT_TRUE(WIFSIGNALED(status)) << childtest::describe_status(status) << "\n" << x.err();
    EXPECT_EQ(WTERMSIG(status), SIGTERM);
    const testing::Waves w = testing::parse_vcd(file_text(vcd));
    ASSERT_FALSE(w.stamps.empty());
    const std::string command = "/usr/bin/sigrok-cli -I vcd:downsample=1000 -i '" + vcd + "' -O csv 2>&1";
    FILE* p = popen(command.c_str(), "r");
    ASSERT_NE(p, nullptr);
    std::string out;
    char buf[4096];
    for (std::size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
    const int rc = pclose(p);
    ASSERT_EQ(rc, 0) << out.substr(0, 2000);
    std::size_t samples = 0;
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);)
        samples += !line.empty() && std::isdigit(static_cast<unsigned char>(line[0]));
    // Every 1000th nanosecond of the run up to its last change, give or take the last one.
    EXPECT_GE(samples + 1, w.stamps.back() / 1000) << out.substr(0, 2000);
}

}  // namespace
}  // namespace exboard
