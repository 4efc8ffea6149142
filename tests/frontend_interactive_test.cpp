// The interactive session as a user meets it: the real EXAM.COM on the board, in a child
// process whose terminal is a pty this test holds the other end of. The test types keys, plays
// what comes back on a model screen, and waits for what it expects with poll(); its time-out
// is only a safety net. These runs are paced to the wall clock, so each takes a few seconds.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "exam_fixture.h"
#include "frontend/session.h"
#include "frontend_programs.h"
#include "frontend_screen.h"
#include "board/board.h"

namespace exboard {
namespace {

constexpr int SAFETY_MS = 20000;

bool same_modes(const termios& a, const termios& b) {
    return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag && a.c_lflag == b.c_lflag;
}

// A session of exboard in a child process, on a pty of `rows` x `cols`.
class Session {
public:
    Session(unsigned rows, unsigned cols) : screen_(rows, cols) {
        winsize ws{};
        ws.ws_row = static_cast<unsigned short>(rows);
        ws.ws_col = static_cast<unsigned short>(cols);
        if (openpty(&master_, &slave_, nullptr, nullptr, &ws) != 0) throw std::runtime_error("openpty");
        tcgetattr(slave_, &cooked_);
        fcntl(master_, F_SETFL, fcntl(master_, F_GETFL) | O_NONBLOCK);
        if (pipe(err_) != 0) throw std::runtime_error("pipe");
        fcntl(err_[0], F_SETFL, fcntl(err_[0], F_GETFL) | O_NONBLOCK);
    }
    ~Session() {
        if (pid_ > 0 && !ended_) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        close(master_);
        close(slave_);
        close(err_[0]);
    }

    // Starts exboard on `image` (EXAM.COM when empty) with `options`.
    void start(const FrontendOptions& options, std::vector<std::uint8_t> image = {}) {
        std::fflush(nullptr);
        pid_ = fork();
        if (pid_ == 0) {
            close(master_);
            close(err_[0]);
            setpgid(0, 0);   // a job of its own, as a shell starts it
            alarm(SAFETY_MS / 1000 * 2);
            // The timer at 1 kHz: EXAM.COM's pauses, counted in ticks, pass ten times quicker
            // than at the board's 100 Hz, and nothing here depends on how long they are.
            BoardConfig config;
            config.time.tick_hz = 1000;
            Board board(config);
            board.load_com(image.empty() ? Board::read_com_file(EXAM_COM_PATH) : image);
            _exit(run_interactive(board, options, slave_, slave_, err_[1]));
        }
        close(err_[1]);
    }

    void type(const std::string& keys) {
        ASSERT_EQ(write(master_, keys.data(), keys.size()), static_cast<ssize_t>(keys.size()));
    }

    // Reads what the session writes until `done()` holds; false after the safety time.
    bool wait_for(const std::function<bool()>& done, const char* what) {
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::milliseconds(SAFETY_MS);
        while (!done()) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(give_up - std::chrono::steady_clock::now());
            if (left.count() <= 0) {
                ADD_FAILURE() << "gave up waiting for " << what << "; the screen shows:\n" << screen_.text()
                              << "\nstderr: " << err_text_;
                return false;
            }
            pollfd fds[2] = {{master_, POLLIN, 0}, {err_[0], POLLIN, 0}};
            poll(fds, 2, static_cast<int>(left.count()));
            pump();
        }
        return true;
    }
    bool wait_for_text(const std::string& text) {
        return wait_for([&] { return raw_.find(text) != std::string::npos; }, text.c_str());
    }
    bool wait_for_bottom(const std::string& text) {
        return wait_for([&] { return bottom().find(text) != std::string::npos; }, text.c_str());
    }

    // Waits for the child to end; returns its wait status (-1 after the safety time).
    int wait_end() {
        const int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid_, 0));
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::milliseconds(SAFETY_MS);
        for (;;) {
            int status = 0;
            if (waitpid(pid_, &status, WNOHANG) == pid_) {
                ended_ = true;
                close(pidfd);
                pump();
                return status;
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(give_up - std::chrono::steady_clock::now());
            if (left.count() <= 0) break;
            pollfd fds[3] = {{pidfd, POLLIN, 0}, {master_, POLLIN, 0}, {err_[0], POLLIN, 0}};
            poll(fds, 3, static_cast<int>(left.count()));
            pump();
        }
        close(pidfd);
        ADD_FAILURE() << "the session did not end; the screen shows:\n" << screen_.text();
        return -1;
    }

    std::string bottom() const { return screen_.trimmed(screen_.rows() - 1); }
    const std::string& raw() const { return raw_; }
    const std::string& err() const { return err_text_; }
    frontendtest::Screen& screen() { return screen_; }
    termios modes() const {
        termios t{};
        tcgetattr(slave_, &t);
        return t;
    }
    const termios& cooked() const { return cooked_; }
    pid_t pid() const { return pid_; }
    void resize(unsigned rows, unsigned cols) {
        winsize ws{};
        ws.ws_row = static_cast<unsigned short>(rows);
        ws.ws_col = static_cast<unsigned short>(cols);
        ioctl(master_, TIOCSWINSZ, &ws);
        screen_.resize(rows);
        kill(pid_, SIGWINCH);   // the pty is no one's controlling terminal: say it ourselves
    }
    // The window changes size on a terminal that rewraps its lines; without `signal`, a
    // second change comes before the session has looked.
    void resize_rewrapping(unsigned rows, unsigned cols, bool signal) {
        pump();   // what was written for the old size reaches the screen first
        winsize ws{};
        ws.ws_row = static_cast<unsigned short>(rows);
        ws.ws_col = static_cast<unsigned short>(cols);
        ioctl(master_, TIOCSWINSZ, &ws);
        screen_.resize_rewrapping(rows, cols);
        if (signal) kill(pid_, SIGWINCH);
    }

private:
    void pump() {
        char buf[4096];
        for (;;) {
            const ssize_t n = read(master_, buf, sizeof buf);
            if (n <= 0) break;
            const std::string got(buf, static_cast<std::size_t>(n));
            raw_ += got;
            screen_.play(got);
        }
        for (;;) {
            const ssize_t n = read(err_[0], buf, sizeof buf);
            if (n <= 0) break;
            err_text_.append(buf, static_cast<std::size_t>(n));
        }
    }

    int master_ = -1, slave_ = -1, err_[2] = {-1, -1};
    termios cooked_{};
    pid_t pid_ = -1;
    bool ended_ = false;
    std::string raw_, err_text_;
    frontendtest::Screen screen_;
};

const std::string SPECIAL_BANNER = "ExamSpecial ----- NUVEK를 사용, 볼랜드-C의 kbhit() 함수 사용.";
const std::string QUIT_TEXT = "\r\n라인의 처음에 'q'를 누르면 다음 실험으로 갑니다.\r\n";
const std::string EXAM2_BANNER = "Exam2 ----- Interrupt 를 사용합니다.";

bool raw_has_no_replacement(const std::string& raw) { return raw.find(REPLACEMENT_CHARACTER) == std::string::npos; }

constexpr auto npos = std::string::npos;

// Reads from a socket or pty until `want` has come; false after the safety time.
bool read_until(int fd, std::string& got, const std::string& want) {
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::milliseconds(SAFETY_MS);
    while (got.find(want) == npos) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(give_up - std::chrono::steady_clock::now());
        pollfd p{fd, POLLIN, 0};
        if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) != 1) return false;
        char buf[4096];
        const ssize_t n = read(fd, buf, sizeof buf);
        if (n <= 0) return false;
        got.append(buf, static_cast<std::size_t>(n));
    }
    return true;
}

// The far side of a session's line on a pty, opened once the session has named the device on
// stderr; -1 when it did not in time or the device would not open.
int open_line_pty(Session& s) {
    if (!s.wait_for([&] { return s.err().find("serial line on /dev/pts/") != npos && s.err().find('\n') != npos; },
                    "the pty's name"))
        return -1;
    const std::size_t at = s.err().find("/dev/pts/");
    const std::string device = s.err().substr(at, s.err().find('\n', at) - at);
    return open(device.c_str(), O_RDWR | O_NOCTTY);
}

FrontendOptions no_status() {
    FrontendOptions o;
    o.status_line = false;
    return o;
}

// Keys typed in UTF-8 reach the program in EUC-KR, and its EUC-KR echo comes back as UTF-8,
// even though the program echoes the two bytes of 가 half a second apart, in two writes.
TEST(Interactive, TypedTextGoesBothWaysAndCtrlAXQuits) {
    Session s(24, 120);
    s.start(no_status());
    ASSERT_TRUE(s.wait_for_text(SPECIAL_BANNER));
    ASSERT_TRUE(s.wait_for_text(QUIT_TEXT));
    s.type("a1가\n");   // ExamSpecial: letters as typed, digits plus 5, the line again on LF
    ASSERT_TRUE(s.wait_for_text(QUIT_TEXT + "a6가a6가\r\n"));
    EXPECT_TRUE(raw_has_no_replacement(s.raw()));
    s.type("\x01x");
    const int status = s.wait_end();
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_TRUE(same_modes(s.modes(), s.cooked())) << "terminal left raw";
    EXPECT_NE(s.err().find("exboard: quit after"), std::string::npos) << s.err();
}

TEST(Interactive, TheStatusLineFollowsTheBoardAndTheEscapeKeys) {
    Session s(24, 160);
    s.start(FrontendOptions{});
    ASSERT_TRUE(s.wait_for_bottom("1Ch program"));   // the tick hook is in
    EXPECT_NE(s.bottom().find("0Ch NUVEK"), npos) << s.bottom();
    EXPECT_NE(s.bottom().find("IRQ4 unmasked"), npos) << s.bottom();
    EXPECT_NE(s.bottom().find("IER 01"), npos) << s.bottom();
    EXPECT_NE(s.bottom().find("overruns 0"), npos) << s.bottom();
    const std::string quit_text = "라인의 처음에 'q'를 누르면 다음 실험으로 갑니다.";
    ASSERT_TRUE(s.wait_for([&] { return s.screen().text().find(quit_text) != npos; }, "the quit text"));

    s.type("\x01" "c");
    ASSERT_TRUE(s.wait_for_bottom("local echo on"));
    {
        const std::string b = s.bottom();
        EXPECT_EQ(b.find("echo on"), b.rfind("echo on")) << "echo said twice: " << b;
    }
    s.type("\x01h");
    ASSERT_TRUE(s.wait_for_text("*** exboard keys: Ctrl-A and then"));
    s.type("\x01z");
    ASSERT_TRUE(s.wait_for_bottom("Ctrl-A 'z' is no command; Ctrl-A h for help"));

    // A taller window: the status line moves to the new bottom row, the old one is blanked.
    s.resize(30, 160);
    ASSERT_TRUE(s.wait_for([&] { return s.screen().trimmed(29).find("0Ch NUVEK") != npos; },
                           "the status line on the new bottom row"));
    EXPECT_EQ(s.screen().trimmed(23).find("0Ch"), npos) << "old status row left behind";

    // The next experiment takes vector 0x0C; a key toggles the LED, and with local echo on the
    // key shows at once and the program's capital after it.
    s.type("q");
    ASSERT_TRUE(s.wait_for([&] { return s.screen().text().find(EXAM2_BANNER) != npos; }, "Exam2's banner"));
    ASSERT_TRUE(s.wait_for_bottom("0Ch program"));
    const bool lit = s.bottom().find("[*] LED on") != npos;
    s.type("x");
    // The local echo shows at once (perhaps before the opening's last CR LF, as on any
    // terminal); the program's capital comes after it.
    ASSERT_TRUE(s.wait_for(
        [&] {
            const std::string t = s.screen().text();
            const std::size_t banner = t.find(EXAM2_BANNER);
            if (banner == npos) return false;
            const std::size_t local = t.find('x', banner + EXAM2_BANNER.size());
            const std::size_t program = t.find('X', banner + EXAM2_BANNER.size());
            return local != npos && program != npos && local < program;
        },
        "the echo of x"));
    ASSERT_TRUE(s.wait_for_bottom(lit ? "[ ] LED off" : "[*] LED on"));

    s.type("\x01x");
    const int status = s.wait_end();
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(s.bottom(), "") << "status line left on the screen";
    EXPECT_TRUE(same_modes(s.modes(), s.cooked()));
}

TEST(Interactive, ATerminationSignalGivesTheTerminalBack) {
    Session s(24, 100);
    s.start(FrontendOptions{});
    ASSERT_TRUE(s.wait_for_bottom("1Ch program"));
    ASSERT_EQ(kill(s.pid(), SIGTERM), 0);
    const int status = s.wait_end();
    ASSERT_TRUE(WIFSIGNALED(status)) << status;
    EXPECT_EQ(WTERMSIG(status), SIGTERM);
    EXPECT_TRUE(same_modes(s.modes(), s.cooked()));
    EXPECT_EQ(s.bottom(), "") << "status line left on the screen";
}

// Whether a row shows any part of the status line, whole or cut.
bool shows_status(const std::string& row) {
    for (const char* part : {"LED", "tick", "0Ch", "1Ch", "0C:", "1C:", "IRQ4", "IER", "overruns", "OE0", "help"})
        if (row.find(part) != npos) return true;
    return false;
}

// Rows other than the bottom one that show part of the status line.
std::string stray_status_rows(frontendtest::Screen& screen, unsigned below) {
    std::string s;
    for (unsigned r = 0; r < below; ++r)
        if (shows_status(screen.trimmed(r))) s += "row " + std::to_string(r) + ": " + screen.trimmed(r) + "\n";
    return s;
}

struct WindowStep {
    unsigned rows, cols;
    bool signal;   // false: the next step comes before the session looks
};
struct WindowCase {
    const char* name;
    std::vector<WindowStep> steps;
};
void PrintTo(const WindowCase& c, std::ostream* os) { *os << c.name; }

class InteractiveWindow : public ::testing::TestWithParam<WindowCase> {};

// The window shrinks and grows again on a terminal that rewraps: the status line stands on
// the bottom row alone after each change, nothing of an old one is left anywhere (not even
// once the session has given the terminal back), and the program's text stays.
TEST_P(InteractiveWindow, NoOldStatusLineIsLeftOnTheScreen) {
    Session s(10, 80);
    s.start(FrontendOptions{});
    ASSERT_TRUE(s.wait_for_bottom("1C:P"));   // the tick hook is in (80 columns: the short forms)
    const std::string quit_text = "라인의 처음에 'q'를 누르면 다음 실험으로 갑니다.";
    ASSERT_TRUE(s.wait_for([&] { return s.screen().text().find(quit_text) != npos; }, "the quit text"));
    for (const WindowStep& step : GetParam().steps) {
        s.resize_rewrapping(step.rows, step.cols, step.signal);
        if (!step.signal) continue;
        const std::string what = "the status line alone on the bottom row of " + std::to_string(step.rows) + "x" +
                                 std::to_string(step.cols);
        ASSERT_TRUE(s.wait_for(
            [&] {
                const std::string b = s.bottom();
                return b.rfind(" [", 0) == 0 && shows_status(b) && b.size() < step.cols &&
                       stray_status_rows(s.screen(), step.rows - 1).empty();
            },
            what.c_str()))
            << stray_status_rows(s.screen(), step.rows - 1);
    }
    EXPECT_NE(s.screen().text().find(quit_text), npos) << s.screen().text();
    s.type("\x01x");
    const int status = s.wait_end();
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(stray_status_rows(s.screen(), s.screen().rows()), "") << s.screen().text();
    EXPECT_NE(s.screen().text().find(quit_text), npos) << s.screen().text();
}

INSTANTIATE_TEST_SUITE_P(
    Resized, InteractiveWindow,
    ::testing::Values(WindowCase{"NarrowerThenWiderAgain", {{10, 40, true}, {10, 80, true}}},
                      WindowCase{"SmallerThenBiggerAgain", {{7, 40, true}, {10, 80, true}}},
                      WindowCase{"SmallerAndBackBeforeTheSessionLooks", {{7, 40, false}, {10, 80, true}}},
                      // Not 6 rows: the old bottom row would be the cursor's once the window
                      // is tall again, and a redraw on its way as the window grows (as can
                      // happen on any terminal) would then stand on the cursor's row.
                      WindowCase{"ShorterThenTallerAgain", {{7, 80, true}, {10, 80, true}}}),
    [](const ::testing::TestParamInfo<WindowCase>& info) { return std::string(info.param.name); });

// kill -TSTP (the keyboard's Ctrl-Z goes to the board): the terminal is given back while the
// session is stopped, and taken raw again, status line and all, when it continues.
TEST(Interactive, SuspendAndResumeGiveTheTerminalBackAndTakeItAgain) {
    Session s(24, 120);
    s.start(FrontendOptions{});
    ASSERT_TRUE(s.wait_for_bottom("1Ch program"));
    ASSERT_EQ(kill(s.pid(), SIGTSTP), 0);
    int status = 0;
    ASSERT_EQ(waitpid(s.pid(), &status, WUNTRACED), s.pid());
    ASSERT_TRUE(WIFSTOPPED(status)) << status;
    EXPECT_TRUE(same_modes(s.modes(), s.cooked())) << "left raw while stopped";
    ASSERT_TRUE(s.wait_for([&] { return s.bottom().empty(); }, "the status line to go"));

    ASSERT_EQ(kill(s.pid(), SIGCONT), 0);
    ASSERT_TRUE(s.wait_for_bottom("1Ch program"));
    EXPECT_FALSE(same_modes(s.modes(), s.cooked())) << "not raw again after resuming";
    s.type("\x01x");
    status = s.wait_end();
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_TRUE(same_modes(s.modes(), s.cooked()));
}

TEST(Interactive, TheSessionEndsWithTheProgramAndItsStatus) {
    Session s(24, 100);
    s.start(FrontendOptions{}, frontendtest::ECHO_COM);
    s.type("ab한q");
    const int status = s.wait_end();
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 7);
    EXPECT_NE(s.screen().text().find("ab한bye가"), npos) << s.screen().text();
    EXPECT_NE(s.err().find("the program ended with exit status 7"), npos) << s.err();
    EXPECT_TRUE(same_modes(s.modes(), s.cooked()));
    EXPECT_EQ(s.bottom(), "");
}

TEST(Interactive, AGuestFaultEndsTheSessionWithItsReport) {
    Session s(24, 100);
    s.start(FrontendOptions{}, frontendtest::FAULT_COM);
    const int status = s.wait_end();
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 3);
    EXPECT_NE(s.err().find("guest fault: "), npos) << s.err();
    EXPECT_NE(s.err().find(":0100"), npos) << s.err();
    EXPECT_TRUE(same_modes(s.modes(), s.cooked()));
}

// With wait=on nothing runs before the client comes: it receives the program's opening from
// its first byte, though the session started well before it connected.
TEST(Interactive, TcpHoldsTimeUntilItsClientComes) {
    Session s(24, 200);
    FrontendOptions o;
    o.serial = parse_serial_spec("tcp:127.0.0.1:0");
    s.start(o);
    ASSERT_TRUE(s.wait_for([&] { return s.err().find(", raw bytes") != npos; }, "the line's address"));
    const std::size_t at = s.err().find("127.0.0.1:") + 10;
    const int port = std::stoi(s.err().substr(at));
    ASSERT_TRUE(s.wait_for_bottom("waiting for a client on 127.0.0.1:" + std::to_string(port)));
    EXPECT_NE(s.bottom().find("tick 0 "), npos) << s.bottom();

    const int client = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
    ASSERT_EQ(connect(client, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    std::string got;
    ASSERT_TRUE(read_until(client, got, examtest::special_opening())) << examtest::visible(got);
    EXPECT_EQ(got.rfind(examtest::special_opening(), 0), 0u) << "the opening did not come whole from its start";

    // Keys on this terminal do not go on the line; the client's do.
    s.type("k");
    ASSERT_TRUE(s.wait_for_bottom("keys here go nowhere"));
    ASSERT_EQ(write(client, "q", 1), 1);
    ASSERT_TRUE(read_until(client, got, examtest::exam2_opening())) << examtest::visible(got);

    s.type("\x01x");
    const int status = s.wait_end();
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0);
    close(client);
}

TEST(Interactive, ThePtyLineCarriesTheProgramsBytes) {
    Session s(24, 120);
    FrontendOptions o;
    o.serial = parse_serial_spec("pty");
    s.start(o);
    const int far = open_line_pty(s);
    ASSERT_GE(far, 0) << s.err();
    std::string got;
    ASSERT_TRUE(read_until(far, got, examtest::special_opening())) << examtest::visible(got);
    ASSERT_EQ(write(far, "q", 1), 1);
    ASSERT_TRUE(read_until(far, got, examtest::exam2_opening())) << examtest::visible(got);
    s.type("\x01x");
    const int status = s.wait_end();
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0);
    close(far);
}

// tests/programs/line_status.asm: it reports each interrupt source its handler finds.
std::vector<std::uint8_t> line_status_com() { return Board::read_com_file(LINE_STATUS_COM_PATH); }
const std::string BREAK_REPORT = "IIR=06 LSR=71 BI\r\nIIR=04 RBR=00\r\n";
const std::string BREAK_SHOWN = "IIR=06 LSR=71 BI\nIIR=04 RBR=00\n";   // on the screen

// picocom's key, and QEMU's: the program sees a line status interrupt with BI and the zero
// byte; a key typed right behind the break comes after it.
TEST(Interactive, CtrlABackslashSendsABreakOnTheLine) {
    Session s(24, 120);
    s.start(FrontendOptions{}, line_status_com());
    const auto shows = [&](const std::string& text) {
        return s.wait_for([&] { return s.screen().text().find(text) != npos; }, text.c_str());
    };
    // The program's line has been shown to its end, and the cursor stands on the next one:
    // the program has nothing more to send.
    const auto line_done = [&](const std::string& line) {
        return s.wait_for(
            [&] {
                const unsigned r = s.screen().cursor_row();
                return r > 0 && s.screen().cursor_col() == 0 && s.screen().trimmed(r - 1) == line;
            },
            line.c_str());
    };
    ASSERT_TRUE(line_done("ready"));
    s.type("\x01\\");
    ASSERT_TRUE(shows("ready\n" + BREAK_SHOWN));
    ASSERT_TRUE(s.wait_for_bottom("break sent on the line"));
    ASSERT_TRUE(line_done("IIR=04 RBR=00"));
    s.type("\x01h");
    ASSERT_TRUE(shows("send a break on the line (also b)"));
    s.type("\x01" "ba");
    ASSERT_TRUE(shows(BREAK_SHOWN + "IIR=04 RBR=61\n"));
    s.type("q");
    ASSERT_TRUE(shows("IIR=04 RBR=61\nIIR=04 RBR=71\nbye\n"));
    const int status = s.wait_end();
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0);
    const std::string t = s.screen().text();
    std::size_t breaks = 0;
    for (std::size_t at = t.find("IIR=06"); at != npos; at = t.find("IIR=06", at + 1)) ++breaks;
    EXPECT_EQ(breaks, 2u) << "one report for each break: " << t;
}

// With the line on a pty, a break comes from this terminal's Ctrl-A \; the pty's far side
// cannot send one: Linux's ptys take tcsendbreak() and tell their master nothing.
TEST(Interactive, OnAPtyLineTheBreakComesFromThisTerminal) {
    Session s(24, 120);
    FrontendOptions o;
    o.serial = parse_serial_spec("pty");
    s.start(o, line_status_com());
    const int far = open_line_pty(s);
    ASSERT_GE(far, 0) << s.err();
    std::string got;
    ASSERT_TRUE(read_until(far, got, "ready\r\n")) << examtest::visible(got);
    EXPECT_EQ(tcsendbreak(far, 0), 0);
    ASSERT_EQ(write(far, "a", 1), 1);
    ASSERT_TRUE(read_until(far, got, "ready\r\nIIR=04 RBR=61\r\n")) << examtest::visible(got);
    s.type("\x01\\");
    ASSERT_TRUE(read_until(far, got, "IIR=04 RBR=61\r\n" + BREAK_REPORT)) << examtest::visible(got);
    ASSERT_EQ(write(far, "q", 1), 1);
    ASSERT_TRUE(read_until(far, got, "bye\r\n")) << examtest::visible(got);
    const int status = s.wait_end();
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(got, "ready\r\nIIR=04 RBR=61\r\n" + BREAK_REPORT + "IIR=04 RBR=71\r\nbye\r\n");
    close(far);
}

// The tick shown on the status line ("tick 123"), or -1.
long shown_tick(const std::string& bottom) {
    const std::size_t at = bottom.find("tick ");
    return at == npos ? -1 : std::atol(bottom.c_str() + at + 5);
}

// While the program waits in its pause the session sleeps from event to event: a key typed on
// the line wakes it and is echoed, a digit plus five as ExamSpecial does, and the clock on the
// status line goes on between keys.
TEST(Interactive, AWaitingSessionWakesForAKeyOnThePtyAndItsClockGoesOn) {
    Session s(24, 160);
    FrontendOptions o;
    o.serial = parse_serial_spec("pty");
    s.start(o);
    const int far = open_line_pty(s);
    ASSERT_GE(far, 0) << s.err();
    std::string got;
    ASSERT_TRUE(read_until(far, got, examtest::special_opening())) << examtest::visible(got);
    std::string echoed = examtest::special_opening();
    for (const auto& [key, echo] : {std::pair{'k', 'k'}, {'3', '8'}, {'z', 'z'}}) {
        ASSERT_TRUE(s.wait_for([&] { return shown_tick(s.bottom()) > 0; }, "the tick on the status line"));
        const long tick = shown_tick(s.bottom());
        ASSERT_EQ(write(far, &key, 1), 1);
        echoed += echo;
        ASSERT_TRUE(read_until(far, got, echoed)) << examtest::visible(got);
        ASSERT_TRUE(s.wait_for([&] { return shown_tick(s.bottom()) > tick; }, "the clock to go on"));
    }
    s.type("\x01x");
    const int status = s.wait_end();
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0);
    close(far);
}

// tests/programs/sio1_echo.asm: "ready" on the console (SIO0), an echo on SIO1 from its IRQ3
// handler, and "bye" on the console when SIO1 receives 'q'.
std::vector<std::uint8_t> sio1_echo_com() { return Board::read_com_file(SIO1_ECHO_COM_PATH); }

// Both ports on this terminal: it shows SIO0 first; the escape key and p switch, and the keys
// go to the port on the screen. What the other port sends meanwhile waits, and is shown on
// switching (here, at the end of the run).
TEST(Interactive, BothPortsHereAndTheEscapeKeyAndPSwitches) {
    Session s(24, 200);
    FrontendOptions o;
    o.sio1.serial = parse_serial_spec("stdio");
    s.start(o, sio1_echo_com());
    const auto shows = [&](const std::string& text) {
        return s.wait_for([&] { return s.screen().text().find(text) != npos; }, text.c_str());
    };
    ASSERT_TRUE(s.wait_for_text("ready\r\n"));   // all the program says on SIO0 before 'q'
    ASSERT_TRUE(s.wait_for_bottom("SIO0 on screen; SIO1 here, Ctrl-A p shows it"));
    EXPECT_NE(s.bottom().find("IRQ4 unmasked"), npos) << s.bottom();
    s.type("\x01p");
    ASSERT_TRUE(shows("ready\n*** SIO1 on the screen\n"));
    ASSERT_TRUE(s.wait_for_bottom("SIO0 here, Ctrl-A p shows it; SIO1 on screen"));
    EXPECT_NE(s.bottom().find("IRQ3 unmasked"), npos) << s.bottom();
    EXPECT_NE(s.bottom().find("IER 01"), npos) << s.bottom();
    s.type("hi");
    ASSERT_TRUE(shows("*** SIO1 on the screen\nhi"));
    s.type("\x01p");
    ASSERT_TRUE(shows("*** SIO1 on the screen\nhi\n*** SIO0 on the screen\n"));
    s.type("\x01pq");   // to SIO1, whose 'q' makes the program say bye on SIO0 and end
    const int status = s.wait_end();
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0);
    // What the terminal was sent, the status line's drawing (between cursor save and restore)
    // left out.
    std::string shown;
    const std::string& raw = s.raw();
    for (std::size_t i = 0; i < raw.size(); ++i) {
        if (raw.compare(i, 2, "\x1b" "7") == 0) {
            const std::size_t back = raw.find("\x1b" "8", i);
            if (back == npos) break;
            i = back + 1;
        } else {
            shown += raw[i];
        }
    }
    EXPECT_NE(shown.find("ready\r\n*** SIO1 on the screen\r\nhi\r\n*** SIO0 on the screen\r\n*** SIO1 on the "
                         "screen\r\nq\r\n*** SIO0 on the screen\r\nbye\r\n"),
              npos)
        << examtest::visible(shown);
}

// SIO0 on a pty and SIO1 on TCP, as two --serial give them: the console's words reach the
// pty, the TCP client's bytes come back from SIO1's echo, and time waits for the client.
TEST(Interactive, EachPortOnALineOfItsOwn) {
    Session s(24, 200);
    FrontendOptions o;
    o.serial = parse_serial_spec("pty");
    o.sio1.serial = parse_serial_spec("tcp:127.0.0.1:0");
    s.start(o, sio1_echo_com());
    const int far = open_line_pty(s);
    ASSERT_GE(far, 0) << s.err();
    EXPECT_NE(s.err().find("exboard: SIO0's serial line on /dev/pts/"), npos) << s.err();
    ASSERT_TRUE(s.wait_for([&] { return s.err().find("SIO1's serial line on tcp 127.0.0.1:") != npos; }, "SIO1's address"));
    const std::size_t at = s.err().find("tcp 127.0.0.1:") + 14;
    const int port = std::stoi(s.err().substr(at));
    ASSERT_TRUE(s.wait_for_bottom("SIO1 waiting for a client on 127.0.0.1:" + std::to_string(port)));
    EXPECT_NE(s.bottom().find("tick 0 "), npos) << s.bottom();

    const int client = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
    ASSERT_EQ(connect(client, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    std::string console, echoed;
    ASSERT_TRUE(read_until(far, console, "ready\r\n")) << examtest::visible(console);
    s.type("\x01p");   // neither line is here: nothing to switch to
    ASSERT_TRUE(s.wait_for_bottom("no serial port is on this terminal (SIO0 on pty, SIO1 on tcp:127.0.0.1:0"));
    ASSERT_EQ(write(client, "hello", 5), 5);
    ASSERT_TRUE(read_until(client, echoed, "hello")) << examtest::visible(echoed);
    ASSERT_EQ(write(client, "q", 1), 1);
    ASSERT_TRUE(read_until(far, console, "bye\r\n")) << examtest::visible(console);
    const int status = s.wait_end();
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(console, "ready\r\nbye\r\n");
    read_until(client, echoed, "hello\x71");
    EXPECT_EQ(echoed, "helloq");
    close(client);
    close(far);
}

}  // namespace
}  // namespace exboard
