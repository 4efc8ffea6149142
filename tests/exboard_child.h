// The exboard executable in a child process, for the tests that abuse its line and signal it:
// on a pseudo-terminal of the test's (its controlling terminal, as a shell would give it), or
// with standard input and output on pipes or /dev/null. Every wait is poll() on the child's
// descriptors (and any the test adds); the time-out is only a safety net.
#pragma once
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "frontend_screen.h"

namespace childtest {

// Only ever reached when something is broken. Generous: a whole run of the board under the
// sanitizers on a busy two-core host can take a minute of wall time.
constexpr int SAFETY_MS = 180000;

// The signals the tests send; blocked around fork() so that one sent at once reaches the
// child only after it has set their default actions.
inline sigset_t test_signals() {
    sigset_t s;
    sigemptyset(&s);
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGPIPE, SIGWINCH, SIGQUIT}) sigaddset(&s, sig);
    return s;
}

inline bool same_termios(const termios& a, const termios& b) {
    if (a.c_iflag != b.c_iflag || a.c_oflag != b.c_oflag || a.c_cflag != b.c_cflag || a.c_lflag != b.c_lflag)
        return false;
    for (int i = 0; i < NCCS; ++i)
        if (a.c_cc[i] != b.c_cc[i]) return false;
    return cfgetispeed(&a) == cfgetispeed(&b) && cfgetospeed(&a) == cfgetospeed(&b);
}

inline std::string describe_status(int status) {
    if (status == -1) return "did not end";
    if (WIFEXITED(status)) return "exit status " + std::to_string(WEXITSTATUS(status));
    if (WIFSIGNALED(status)) return std::string("killed by SIG") + sigabbrev_np(WTERMSIG(status));
    return "wait status " + std::to_string(status);
}

// Appends to `got` what `fd` has ready now, without waiting; false once the far side has
// closed (or the read failed).
inline bool read_waiting(int fd, std::string& got) {
    char buf[4096];
    pollfd p{fd, POLLIN, 0};
    while (poll(&p, 1, 0) == 1) {
        const ssize_t n = read(fd, buf, sizeof buf);
        if (n <= 0) return false;
        got.append(buf, static_cast<std::size_t>(n));
    }
    return true;
}

class Exboard {
public:
    enum class Input { DevNull, Pipe, Terminal };

    struct Setup {
        std::vector<std::string> args;   // after the program's own name
        Input input = Input::DevNull;
        // With Input::Terminal: the pty's size, and modes to set on it before the start.
        unsigned rows = 24, cols = 160;
        std::function<void(termios&)> modes;
        bool ignore_sigpipe = false;     // start with SIGPIPE ignored, as some parents do
        std::string stdin_bytes;         // Input::Pipe: written before the start
    };

    explicit Exboard(const Setup& setup) : screen_(setup.rows, setup.cols) { start(setup); }
    ~Exboard() {
        if (pid_ > 0 && !ended_) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        for (int fd : {master_, slave_, out_, err_, in_, pidfd_})
            if (fd >= 0) close(fd);
    }
    Exboard(const Exboard&) = delete;
    Exboard& operator=(const Exboard&) = delete;

    pid_t pid() const { return pid_; }
    const std::string& err() const { return err_text_; }
    // What came on standard output (the terminal's bytes, with Input::Terminal).
    const std::string& out() const { return out_text_; }
    frontendtest::Screen& screen() { return screen_; }
    std::string bottom() const { return screen_.trimmed(screen_.rows() - 1); }
    // The terminal's modes now, read on its slave side, and as they were before the start.
    termios modes() const {
        termios t{};
        tcgetattr(slave_, &t);
        return t;
    }
    const termios& modes_before() const { return before_; }

    // Typed on the terminal, or written to the standard input pipe.
    void type(const std::string& bytes) {
        const int fd = master_ >= 0 ? master_ : in_;
        ASSERT_GE(fd, 0) << "nowhere to type";
        ASSERT_EQ(write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    }
    void close_input() {
        if (in_ >= 0) close(in_);
        in_ = -1;
    }
    // Stops reading standard output for good: the pipe's reader goes away.
    void close_output() {
        if (out_ >= 0) close(out_);
        out_ = -1;
    }
    // Reads at most `n` bytes of standard output (less when it ends first).
    void read_output(std::size_t n) {
        while (out_text_.size() < n && out_ >= 0) {
            pollfd p{out_, POLLIN, 0};
            if (poll(&p, 1, SAFETY_MS) != 1) {
                ADD_FAILURE() << "standard output stalled at " << out_text_.size() << " of " << n << " bytes";
                return;
            }
            char buf[4096];
            const ssize_t r = read(out_, buf, std::min(sizeof buf, n - out_text_.size()));
            if (r <= 0) return;
            out_text_.append(buf, static_cast<std::size_t>(r));
        }
    }
    // While held, what the child writes to the terminal is left unread there, as by a
    // terminal that has stopped reading; released, it is read and played again.
    void hold_terminal(bool held) { held_ = held; }
    // Bytes the child has written to the terminal that wait to be read.
    int waiting_on_terminal() const {
        int n = 0;
        return ioctl(master_, FIONREAD, &n) == 0 ? n : -1;
    }
    // The terminal goes away, as when its window is closed: the master side closes.
    void hang_up() {
        pump();
        close(master_);
        master_ = -1;
    }
    // A new window size, as a terminal emulator sets it; the kernel tells the child.
    void resize(unsigned rows, unsigned cols) {
        winsize ws{};
        ws.ws_row = static_cast<unsigned short>(rows);
        ws.ws_col = static_cast<unsigned short>(cols);
        pump();   // what was drawn at the old size is played at the old size
        ioctl(master_, TIOCSWINSZ, &ws);
        screen_.resize(rows);
    }

    // Reads what the child writes until `done()` holds; false (and a failure) after the safety
    // time. `extra` descriptors are waited on too; `done` reads them itself.
    bool wait_for(const std::function<bool()>& done, const std::string& what, const std::vector<int>& extra = {}) {
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::milliseconds(SAFETY_MS);
        pump();
        while (!done()) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(give_up - std::chrono::steady_clock::now());
            if (left.count() <= 0) {
                ADD_FAILURE() << "gave up waiting for " << what << "\nstderr: " << err_text_
                              << "\nthe screen shows:\n" << screen_.text();
                return false;
            }
            std::vector<pollfd> fds;
            for (int fd : {held_ ? -1 : master_, err_, pidfd_})
                if (fd >= 0) fds.push_back({fd, POLLIN, 0});
            for (int fd : extra) fds.push_back({fd, POLLIN, 0});
            poll(fds.data(), fds.size(), static_cast<int>(std::min<long long>(left.count(), 200)));
            pump();
            if (exited() && !done()) {
                pump();
                if (done()) return true;
                ADD_FAILURE() << "exboard ended (" << describe_status(status_) << ") before " << what
                              << "\nstderr: " << err_text_ << "\nthe screen shows:\n" << screen_.text();
                return false;
            }
        }
        return true;
    }
    bool wait_for_err(const std::string& text) {
        return wait_for([&] { return err_text_.find(text) != std::string::npos; }, "\"" + text + "\" on stderr");
    }
    bool wait_for_bottom(const std::string& text) {
        return wait_for([&] { return bottom().find(text) != std::string::npos; }, "\"" + text + "\" on the status line");
    }

    // Waits for the child to end; its wait status, or -1 after the safety time.
    int wait_end() {
        if (!wait_for([&] { return exited(); }, "exboard to end")) return -1;
        // Whatever it wrote last is still in the pipes and the pty.
        pump();
        return status_;
    }

private:
    void start(const Setup& setup) {
        int err_pipe[2], out_pipe[2] = {-1, -1}, in_pipe[2] = {-1, -1};
        if (pipe2(err_pipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe2");
        if (setup.input == Input::Terminal) {
            winsize ws{};
            ws.ws_row = static_cast<unsigned short>(setup.rows);
            ws.ws_col = static_cast<unsigned short>(setup.cols);
            if (openpty(&master_, &slave_, nullptr, nullptr, &ws) != 0) throw std::runtime_error("openpty");
            fcntl(master_, F_SETFD, FD_CLOEXEC);
            fcntl(slave_, F_SETFD, FD_CLOEXEC);
            if (setup.modes) {
                termios t{};
                tcgetattr(slave_, &t);
                setup.modes(t);
                tcsetattr(slave_, TCSANOW, &t);
            }
            tcgetattr(slave_, &before_);
        } else {
            if (pipe2(out_pipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe2");
            if (setup.input == Input::Pipe) {
                if (pipe2(in_pipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe2");
                if (!setup.stdin_bytes.empty() &&
                    write(in_pipe[1], setup.stdin_bytes.data(), setup.stdin_bytes.size()) !=
                        static_cast<ssize_t>(setup.stdin_bytes.size()))
                    throw std::runtime_error("stdin pipe");
            }
        }
        std::vector<std::string> argv = {EXBOARD_PATH};
        argv.insert(argv.end(), setup.args.begin(), setup.args.end());
        std::vector<char*> args;
        for (std::string& a : argv) args.push_back(a.data());
        args.push_back(nullptr);

        const sigset_t held = test_signals();
        sigset_t before;
        sigprocmask(SIG_BLOCK, &held, &before);
        std::fflush(nullptr);
        pid_ = fork();
        if (pid_ == 0) {
            if (setup.input == Input::Terminal) {
                setsid();   // a session of its own, the pty its controlling terminal, as a login gives it
                ioctl(slave_, TIOCSCTTY, 0);
                dup2(slave_, 0);
                dup2(slave_, 1);
                setenv("TERM", "xterm", 1);
            } else {
                setpgid(0, 0);
                const int null = open("/dev/null", O_RDONLY);
                dup2(setup.input == Input::Pipe ? in_pipe[0] : null, 0);
                dup2(out_pipe[1], 1);
            }
            dup2(err_pipe[1], 2);
            for (int sig = 1; sig < NSIG; ++sig) signal(sig, SIG_DFL);
            if (setup.ignore_sigpipe) signal(SIGPIPE, SIG_IGN);
            sigset_t none;
            sigemptyset(&none);
            sigprocmask(SIG_SETMASK, &none, nullptr);   // a signal sent already arrives here
            alarm(SAFETY_MS / 1000 * 2);                // outlives exec: a hung child still ends
            execv(args[0], args.data());
            _exit(127);
        }
        sigprocmask(SIG_SETMASK, &before, nullptr);
        if (pid_ < 0) throw std::runtime_error("fork");
        pidfd_ = static_cast<int>(syscall(SYS_pidfd_open, pid_, 0));
        close(err_pipe[1]);
        err_ = err_pipe[0];
        fcntl(err_, F_SETFL, O_NONBLOCK);
        if (master_ >= 0) fcntl(master_, F_SETFL, O_NONBLOCK);
        if (out_pipe[1] >= 0) {
            close(out_pipe[1]);
            out_ = out_pipe[0];
        }
        if (in_pipe[0] >= 0) {
            close(in_pipe[0]);
            in_ = in_pipe[1];
        }
    }

    bool exited() {
        if (ended_) return true;
        int status = 0;
        if (waitpid(pid_, &status, WNOHANG) == pid_) {
            ended_ = true;
            status_ = status;
        }
        return ended_;
    }

    void pump() {
        char buf[8192];
        if (master_ >= 0 && !held_)
            for (;;) {
                const ssize_t n = read(master_, buf, sizeof buf);
                if (n <= 0) break;
                const std::string got(buf, static_cast<std::size_t>(n));
                out_text_ += got;
                screen_.play(got);
            }
        // Standard output on a pipe is read only when asked (read_output), so a test can let
        // it fill; the error pipe always.
        for (;;) {
            const ssize_t n = read(err_, buf, sizeof buf);
            if (n <= 0) break;
            err_text_.append(buf, static_cast<std::size_t>(n));
        }
    }

    int master_ = -1, slave_ = -1, out_ = -1, err_ = -1, in_ = -1, pidfd_ = -1;
    pid_t pid_ = -1;
    bool ended_ = false, held_ = false;
    int status_ = -1;
    termios before_{};
    std::string out_text_, err_text_;
    frontendtest::Screen screen_;
};

}  // namespace childtest
