// Raw mode on a real pseudo-terminal, and the terminal given back on every way out. Ways that
// end or stop the process run in a child, with the parent watching the same pty.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <stdexcept>
#include <string>
#include <system_error>

#include "frontend/terminal.h"

namespace exboard {
namespace {

constexpr int SAFETY_MS = 10000;   // only ever reached when something is broken

bool same_modes(const termios& a, const termios& b) {
    return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag &&
           a.c_lflag == b.c_lflag && a.c_cc[VMIN] == b.c_cc[VMIN] && a.c_cc[VTIME] == b.c_cc[VTIME];
}

bool looks_raw(const termios& t) {
    return !(t.c_lflag & (ICANON | ECHO | ISIG | IEXTEN)) && !(t.c_iflag & (ICRNL | IXON)) &&
           !(t.c_oflag & OPOST) && (t.c_cflag & CSIZE) == CS8 && t.c_cc[VMIN] == 1;
}

// A pty pair standing in for the user's terminal: tests read what the program wrote to its
// terminal from `master`, and inspect the modes on `slave`.
struct Pty {
    int master = -1, slave = -1;
    termios cooked{};
    Pty() {
        if (openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) throw std::runtime_error("openpty");
        tcgetattr(slave, &cooked);
        const int flags = fcntl(master, F_GETFL);
        fcntl(master, F_SETFL, flags | O_NONBLOCK);
    }
    ~Pty() {
        close(master);
        close(slave);
    }
    termios modes() const {
        termios t{};
        tcgetattr(slave, &t);
        return t;
    }
    // Everything written to the terminal so far.
    std::string output() const {
        std::string all;
        char buf[256];
        for (;;) {
            const ssize_t n = read(master, buf, sizeof buf);
            if (n <= 0) break;
            all.append(buf, static_cast<std::size_t>(n));
        }
        return all;
    }
};

// Reads one byte the child reports on, waiting at most the safety time.
char read_report(int fd) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, SAFETY_MS) != 1) return '?';
    char c = '?';
    if (read(fd, &c, 1) != 1) return '!';
    return c;
}

void report(int fd, char c) { [[maybe_unused]] ssize_t n = write(fd, &c, 1); }

struct Child {
    pid_t pid = -1;
    int reports = -1;   // what the child writes with report()
    int go = -1;        // the parent's word to go on, for await_go()
};

// In the child: waits until the parent says go (or gives up after the safety time).
int child_go_fd = -1;
void await_go() { read_report(child_go_fd); }

// Runs `body` in a child process; its return value is the exit status.
Child start_child(const std::function<int(int report_fd)>& body) {
    int p[2], g[2];
    if (pipe(p) != 0 || pipe(g) != 0) throw std::runtime_error("pipe");
    std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        close(p[0]);
        close(g[1]);
        child_go_fd = g[0];
        const rlimit no_core{0, 0};
        setrlimit(RLIMIT_CORE, &no_core);
        alarm(SAFETY_MS / 1000 * 2);   // a hung child ends (and says so by its status)
        _exit(body(p[1]));
    }
    close(p[1]);
    close(g[0]);
    return {pid, p[0], g[1]};
}

// Waits for the child to end, at most the safety time; returns its wait status, or -1.
int wait_end(const Child& child) {
    const int pidfd = static_cast<int>(syscall(SYS_pidfd_open, child.pid, 0));
    if (pidfd >= 0) {
        pollfd p{pidfd, POLLIN, 0};
        const int ready = poll(&p, 1, SAFETY_MS);
        close(pidfd);
        if (ready != 1) {
            kill(child.pid, SIGKILL);
        }
    }
    int status = 0;
    if (waitpid(child.pid, &status, 0) != child.pid) return -1;
    close(child.reports);
    close(child.go);
    return status;
}

TEST(RawTerminal, GoesRawAndComesBackExactly) {
    Pty pty;
    const int flags_before = fcntl(pty.slave, F_GETFL);
    {
        RawTerminal term(pty.slave, pty.slave);
        EXPECT_TRUE(term.is_raw());
        EXPECT_TRUE(looks_raw(pty.modes()));
        // Nothing is written on the way in: the screen stays as it was.
        EXPECT_EQ(pty.output(), "");
        term.set_leave_sequence("<leave>");
        EXPECT_EQ(fcntl(pty.slave, F_GETFL), flags_before);
    }
    EXPECT_TRUE(same_modes(pty.modes(), pty.cooked));
    EXPECT_EQ(pty.output(), "<leave>");   // and nothing else: no clearing
    EXPECT_EQ(fcntl(pty.slave, F_GETFL), flags_before);
}

TEST(RawTerminal, RestoreIsFinalAndHappensOnce) {
    Pty pty;
    RawTerminal term(pty.slave, pty.slave);
    term.set_leave_sequence("L");
    term.restore();
    EXPECT_FALSE(term.is_raw());
    EXPECT_TRUE(same_modes(pty.modes(), pty.cooked));
    term.restore();
    EXPECT_EQ(pty.output(), "L");
    // A new one may take the terminal now.
    RawTerminal again(pty.slave, pty.slave);
    EXPECT_TRUE(looks_raw(pty.modes()));
}

TEST(RawTerminal, KeyboardSignalsAndFlowControlAreBytes) {
    Pty pty;
    RawTerminal term(pty.slave, pty.slave);
    // Ctrl-C, Ctrl-Z, Ctrl-\, Ctrl-S, Ctrl-Q and CR typed on the terminal arrive as they are.
    const std::string typed = "\x03\x1a\x1c\x13\x11\r";
    ASSERT_EQ(write(pty.master, typed.data(), typed.size()), static_cast<ssize_t>(typed.size()));
    std::string got;
    while (got.size() < typed.size()) {
        pollfd p{pty.slave, POLLIN, 0};
        ASSERT_EQ(poll(&p, 1, SAFETY_MS), 1);
        char buf[16];
        const ssize_t n = read(pty.slave, buf, sizeof buf);
        ASSERT_GT(n, 0);
        got.append(buf, static_cast<std::size_t>(n));
    }
    EXPECT_EQ(got, typed);
    // And nothing is echoed back or translated on the way out.
    ASSERT_EQ(write(pty.slave, "a\nb", 3), 3);
    pollfd p{pty.master, POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, SAFETY_MS), 1);
    EXPECT_EQ(pty.output(), "a\nb");
}

TEST(RawTerminal, RefusesWhatIsNoTerminalAndASecondOwner) {
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    EXPECT_THROW(RawTerminal(p[0], p[1]), std::system_error);
    close(p[0]);
    close(p[1]);

    Pty pty;
    RawTerminal first(pty.slave, pty.slave);
    EXPECT_THROW(RawTerminal(pty.slave, pty.slave), std::logic_error);
    EXPECT_TRUE(looks_raw(pty.modes()));
}

TEST(RawTerminal, LongSequencesAreRefused) {
    Pty pty;
    RawTerminal term(pty.slave, pty.slave);
    EXPECT_THROW(term.set_leave_sequence(std::string(RawTerminal::MAX_SEQUENCE + 1, 'x')),
                 std::length_error);
    term.set_leave_sequence(std::string(RawTerminal::MAX_SEQUENCE, 'x'));
}

TEST(RawTerminal, ReportsAResizeThroughItsWakeDescriptor) {
    Pty pty;
    RawTerminal term(pty.slave, pty.slave);
    EXPECT_FALSE(term.take_resized());
    winsize ws{};
    ws.ws_row = 33;
    ws.ws_col = 101;
    ASSERT_EQ(ioctl(pty.master, TIOCSWINSZ, &ws), 0);
    // The kernel signals the pty's foreground group, which this test is not; send it ourselves.
    raise(SIGWINCH);
    pollfd p{term.wake_fd(), POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, SAFETY_MS), 1);
    EXPECT_TRUE(term.take_resized());
    EXPECT_FALSE(term.take_resized());
    EXPECT_EQ(p.revents & POLLIN, POLLIN);
    p.revents = 0;
    EXPECT_EQ(poll(&p, 1, 0), 0) << "wake descriptor not drained";
    ASSERT_TRUE(term.size().has_value());
    EXPECT_EQ(*term.size(), (TerminalSize{33, 101}));
}

TEST(TerminalSize, NothingForAPipe) {
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    EXPECT_FALSE(terminal_size(p[0]).has_value());
    close(p[0]);
    close(p[1]);
}

// Signals that end the process: the terminal is given back and the process still ends by the
// same signal, as the shell expects.
class EndingSignal : public ::testing::TestWithParam<int> {};

TEST_P(EndingSignal, RestoresThenEndsByTheSameSignal) {
    const int sig = GetParam();
    Pty pty;
    Child child = start_child([&](int r) {
        // A shell that starts a job in the background leaves it SIGINT and SIGQUIT ignored;
        // this is about the default disposition.
        signal(sig, SIG_DFL);
        RawTerminal term(pty.slave, pty.slave);
        term.set_leave_sequence("<bye>");
        report(r, 'R');
        raise(sig);
        return 99;   // not reached
    });
    EXPECT_EQ(read_report(child.reports), 'R');
    const int status = wait_end(child);
    ASSERT_TRUE(WIFSIGNALED(status)) << "status " << status;
    EXPECT_EQ(WTERMSIG(status), sig);
    EXPECT_TRUE(same_modes(pty.modes(), pty.cooked));
    EXPECT_EQ(pty.output(), "<bye>");
}

INSTANTIATE_TEST_SUITE_P(Signals, EndingSignal,
                         ::testing::Values(SIGTERM, SIGHUP, SIGINT, SIGQUIT, SIGABRT, SIGSEGV),
                         [](const ::testing::TestParamInfo<int>& info) {
                             return std::string(sigabbrev_np(info.param));
                         });

TEST(RawTerminal, ExitWithoutUnwindingRestores) {
    Pty pty;
    Child child = start_child([&](int) {
        // Never destroyed; held by a static, so that the leak checker sees it is meant.
        static RawTerminal* term;
        term = new RawTerminal(pty.slave, pty.slave);
        term->set_leave_sequence("<exit>");
        std::exit(3);
        return 0;
    });
    const int status = wait_end(child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 3);
    EXPECT_TRUE(same_modes(pty.modes(), pty.cooked));
    EXPECT_EQ(pty.output(), "<exit>");
}

TEST(RawTerminal, AnUncaughtExceptionRestores) {
    Pty pty;
    Child child = start_child([&](int) {
        RawTerminal term(pty.slave, pty.slave);
        term.set_leave_sequence("<fatal>");
        // Thrown through noexcept: std::terminate and abort, no unwinding, no destructor.
        const int null = open("/dev/null", O_WRONLY);
        dup2(null, 2);   // keep the runtime's "terminate called" note out of the test log
        const std::string empty;
        [&]() noexcept { [[maybe_unused]] char c = empty.at(1); }();
        return 0;
    });
    const int status = wait_end(child);
    ASSERT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(WTERMSIG(status), SIGABRT);
    EXPECT_TRUE(same_modes(pty.modes(), pty.cooked));
    EXPECT_EQ(pty.output(), "<fatal>");
}

TEST(RawTerminal, AnIgnoredHangupStaysIgnored) {
    Pty pty;
    Child child = start_child([&](int r) {
        signal(SIGHUP, SIG_IGN);   // as nohup leaves it
        RawTerminal term(pty.slave, pty.slave);
        raise(SIGHUP);
        report(r, term.is_raw() ? 'R' : 'C');
        return 0;
    });
    EXPECT_EQ(read_report(child.reports), 'R');
    const int status = wait_end(child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_TRUE(same_modes(pty.modes(), pty.cooked));
}

volatile sig_atomic_t earlier_handler_ran = 0;

TEST(RawTerminal, AnEarlierHandlerStillRunsAfterTheRestore) {
    Pty pty;
    Child child = start_child([&](int r) {
        signal(SIGTERM, [](int) { earlier_handler_ran = 1; });
        RawTerminal term(pty.slave, pty.slave);
        raise(SIGTERM);
        termios now{};
        tcgetattr(pty.slave, &now);
        report(r, earlier_handler_ran && same_modes(now, pty.cooked) ? 'H' : 'x');
        return 0;
    });
    EXPECT_EQ(read_report(child.reports), 'H');
    const int status = wait_end(child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(RawTerminal, SuspendRestoresAndResumeGoesRawAgain) {
    Pty pty;
    Child child = start_child([&](int r) {
        setpgid(0, 0);   // a job of its own, as a shell would start it
        RawTerminal term(pty.slave, pty.slave);
        term.set_leave_sequence("<leave>");
        term.set_enter_sequence("<enter>");
        report(r, 'S');
        raise(SIGTSTP);   // stops here until the parent continues it
        pollfd p{term.wake_fd(), POLLIN, 0};
        poll(&p, 1, SAFETY_MS);
        report(r, term.take_resumed() && term.is_raw() ? 'R' : 'x');
        await_go();
        return 0;
    });
    EXPECT_EQ(read_report(child.reports), 'S');
    int status = 0;
    ASSERT_EQ(waitpid(child.pid, &status, WUNTRACED), child.pid);
    ASSERT_TRUE(WIFSTOPPED(status)) << "status " << status;
    EXPECT_EQ(WSTOPSIG(status), SIGTSTP);
    EXPECT_TRUE(same_modes(pty.modes(), pty.cooked)) << "still raw while stopped";
    EXPECT_EQ(pty.output(), "<leave>");

    ASSERT_EQ(kill(child.pid, SIGCONT), 0);
    EXPECT_EQ(read_report(child.reports), 'R');
    EXPECT_TRUE(looks_raw(pty.modes()));
    EXPECT_EQ(pty.output(), "<enter>");

    report(child.go, 'g');
    status = wait_end(child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_TRUE(same_modes(pty.modes(), pty.cooked));
    EXPECT_EQ(pty.output(), "<leave>");
}

// Stopped by SIGSTOP (which cannot be caught) while a shell resets the modes, the terminal goes
// raw again when continued.
TEST(RawTerminal, ComesBackRawAfterAnUncatchableStop) {
    Pty pty;
    Child child = start_child([&](int r) {
        setpgid(0, 0);
        RawTerminal term(pty.slave, pty.slave);
        report(r, 'S');
        pollfd p{term.wake_fd(), POLLIN, 0};
        poll(&p, 1, SAFETY_MS);
        report(r, term.take_resumed() ? 'R' : 'x');
        await_go();
        return 0;
    });
    EXPECT_EQ(read_report(child.reports), 'S');
    ASSERT_EQ(kill(child.pid, SIGSTOP), 0);
    int status = 0;
    ASSERT_EQ(waitpid(child.pid, &status, WUNTRACED), child.pid);
    ASSERT_TRUE(WIFSTOPPED(status));
    ASSERT_EQ(tcsetattr(pty.slave, TCSANOW, &pty.cooked), 0);   // what a shell does
    ASSERT_EQ(kill(child.pid, SIGCONT), 0);
    EXPECT_EQ(read_report(child.reports), 'R');
    EXPECT_TRUE(looks_raw(pty.modes()));
    report(child.go, 'g');
    status = wait_end(child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_TRUE(same_modes(pty.modes(), pty.cooked));
}

}  // namespace
}  // namespace exboard
