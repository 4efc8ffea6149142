#include "frontend/terminal.h"

#include "machine/process_signals.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <system_error>

namespace exboard {

namespace {

// Signals whose default action ends the process, and so would leave the terminal raw.
// SIGTRAP is left to debuggers; SIGKILL and SIGSTOP cannot be caught.
constexpr int ENDING_SIGNALS[] = {SIGHUP,  SIGINT,  SIGQUIT, SIGILL,  SIGABRT, SIGBUS,
                                  SIGFPE,  SIGSEGV, SIGPIPE, SIGALRM, SIGTERM, SIGUSR1,
                                  SIGUSR2, SIGXCPU, SIGXFSZ, SIGSYS};
constexpr int OTHER_SIGNALS[] = {SIGTSTP, SIGCONT, SIGWINCH};

// The live RawTerminal's state as the signal handlers and the atexit handler see it. It is
// process-wide on purpose: so are signals and the terminal. Everything a handler touches is
// plain data, written by the owner only with the handled signals blocked.
struct LiveTerminal {
    volatile sig_atomic_t active = 0;     // a RawTerminal owns the terminal
    volatile sig_atomic_t want_raw = 0;   // it wants raw mode (false once restored for good)
    volatile sig_atomic_t raw = 0;        // raw mode is in force
    volatile sig_atomic_t resized = 0, resumed = 0;
    int in_fd = -1, out_fd = -1, wake_write = -1;
    // The signal handlers' own way to the terminal: the same terminal opened again, without
    // blocking, so that a handler that finds it reading nothing (a frozen window, a stalled
    // connection) writes what fits and gets on with ending the process instead of waiting for
    // ever. A descriptor of its own, so the shell's keeps its flags. -1: none could be had,
    // and out_fd is used.
    int handler_out = -1;
    termios saved{}, raw_modes{};
    char leave[RawTerminal::MAX_SEQUENCE] = {};
    std::size_t leave_len = 0;
    char enter[RawTerminal::MAX_SEQUENCE] = {};
    std::size_t enter_len = 0;
    struct sigaction previous[NSIG] = {};
    bool installed[NSIG] = {};
    bool atexit_registered = false;
};
LiveTerminal live;

// Writes all of `data` unless the descriptor refuses; gives up rather than spin, since a signal
// handler may be the caller.
void write_all(int fd, const char* data, std::size_t size) {
    int tries = 0;
    while (size > 0 && tries < 64) {
        const ssize_t n = ::write(fd, data, size);
        if (n > 0) {
            data += n;
            size -= static_cast<std::size_t>(n);
        } else if (n < 0 && errno == EINTR) {
            ++tries;
        } else {
            return;   // EAGAIN, EIO (hung up) ...: nothing more can be done here
        }
    }
}

void wake_session() {
    if (live.wake_write >= 0) {
        const char b = 1;
        [[maybe_unused]] ssize_t n = ::write(live.wake_write, &b, 1);   // full pipe: already awake
    }
}

bool in_foreground() {
    const pid_t fg = tcgetpgrp(live.in_fd);
    return fg < 0 || fg == getpgrp();   // unknown: behave as in the foreground
}

// Where a signal handler writes; the owner, outside a handler, may wait for the terminal.
int handler_fd() { return live.handler_out >= 0 ? live.handler_out : live.out_fd; }

// Async-signal-safe: write(), tcsetattr(), tcgetattr(), tcgetpgrp() only.
void leave_raw_now(int out) {
    if (!live.raw) return;
    write_all(out, live.leave, live.leave_len);
    tcsetattr(live.in_fd, TCSANOW, &live.saved);
    live.raw = 0;
}

void enter_raw_now() {
    // In the background a raw terminal would be the shell's problem; wait for the foreground
    // (the SIGCONT of `fg` comes back here).
    if (!live.want_raw || !in_foreground()) return;
    tcsetattr(live.in_fd, TCSANOW, &live.raw_modes);
    live.raw = 1;
    write_all(handler_fd(), live.enter, live.enter_len);
    live.resumed = 1;
    wake_session();
}

// The terminal on `fd` opened again, non-blocking, for the signal handlers; -1 if it cannot be.
int open_again_nonblocking(int fd) {
    char path[64];
    std::snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
    int again = ::open(path, O_WRONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (again < 0) {
        char name[256];
        if (ttyname_r(fd, name, sizeof name) == 0) again = ::open(name, O_WRONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    }
    return again;
}

bool is_function(const struct sigaction& sa) {
    if (sa.sa_flags & SA_SIGINFO) return sa.sa_sigaction != nullptr;
    return sa.sa_handler != SIG_DFL && sa.sa_handler != SIG_IGN;
}

void on_ending_signal(int sig, siginfo_t* info, void* context) {
    const int saved_errno = errno;
    leave_raw_now(handler_fd());
    const struct sigaction previous = live.previous[sig];
    if (is_function(previous)) {
        // Someone else wanted this signal; the terminal is sane now, let them have it.
        if (previous.sa_flags & SA_SIGINFO) previous.sa_sigaction(sig, info, context);
        else previous.sa_handler(sig);
        errno = saved_errno;
        return;
    }
    // End the way the process would have ended without us: the signal is blocked while this
    // handler runs, so the raised one arrives, with the old disposition, as it returns. (A
    // fault re-executes the faulting instruction and fails the same way.)
    process_signals::raise_as_before(sig);
    errno = saved_errno;
}

void on_stop_signal(int sig, siginfo_t*, void*) {
    const int saved_errno = errno;
    leave_raw_now(handler_fd());
    // Stop for real, with SIGCONT free to run its handler (which comes back to raw mode)
    // as soon as the process is continued.
    process_signals::stop_as_before(sig);
    // An orphaned process group is not stopped, and then no SIGCONT comes.
    if (!live.raw) enter_raw_now();
    errno = saved_errno;
}

void on_continue(int, siginfo_t*, void*) {
    const int saved_errno = errno;
    if (!live.raw && live.want_raw) {
        // We left raw mode ourselves before stopping: what is set now is what the user has,
        // perhaps changed with stty meanwhile; that is what to give back at the end.
        tcgetattr(live.in_fd, &live.saved);
    }
    // Raw or not, set it again: a shell may have reset the modes while we were stopped by
    // SIGSTOP.
    enter_raw_now();
    errno = saved_errno;
}

void on_resize(int, siginfo_t*, void*) {
    const int saved_errno = errno;
    live.resized = 1;
    wake_session();
    errno = saved_errno;
}

// A second ending signal ends the process at once, from the handler: the terminal first.
void last_words() { leave_raw_now(handler_fd()); }

void restore_at_exit() {
    live.want_raw = 0;
    leave_raw_now(live.out_fd);
}

sigset_t handled_signals() {
    sigset_t set;
    sigemptyset(&set);
    for (int s : ENDING_SIGNALS) sigaddset(&set, s);
    for (int s : OTHER_SIGNALS) sigaddset(&set, s);
    return set;
}

// Blocks the signals our handlers run on for the life of the object, so the owner can change
// what they read without a handler seeing it half-way.
class SignalsHeld {
public:
    SignalsHeld() {
        const sigset_t set = handled_signals();
        sigprocmask(SIG_BLOCK, &set, &before_);
    }
    ~SignalsHeld() { sigprocmask(SIG_SETMASK, &before_, nullptr); }
private:
    sigset_t before_;
};

// The process's signals are process_signals' to hand out. No handler of ours interrupts
// another; an ignored signal stays ignored, but for SIGCONT, which stops nothing.
// The signals that end the run in order are left to that: the session gives the terminal
// back as it closes, and a second signal's last words do it at once.
void install(int sig, process_signals::Handler handler) {
    if (process_signals::is_deferred(sig)) return;
    if (process_signals::take(sig, handler, handled_signals(), &live.previous[sig], sig == SIGCONT))
        live.installed[sig] = true;
}

void uninstall_all() {
    for (int sig = 1; sig < NSIG; ++sig)
        if (live.installed[sig]) {
            process_signals::give_back(sig);
            live.installed[sig] = false;
        }
}

void copy_sequence(const std::string& bytes, char* storage, std::size_t& length) {
    if (bytes.size() > RawTerminal::MAX_SEQUENCE)
        throw std::length_error("terminal sequence of " + std::to_string(bytes.size()) +
                                " bytes is longer than " + std::to_string(RawTerminal::MAX_SEQUENCE));
    SignalsHeld held;
    std::memcpy(storage, bytes.data(), bytes.size());
    length = bytes.size();
}

}  // namespace

std::optional<TerminalSize> terminal_size(int fd) {
    winsize ws{};
    if (ioctl(fd, TIOCGWINSZ, &ws) != 0 || ws.ws_row == 0 || ws.ws_col == 0) return std::nullopt;
    return TerminalSize{ws.ws_row, ws.ws_col};
}

termios RawTerminal::make_raw(const termios& cooked) {
    termios t = cooked;
    cfmakeraw(&t);
    // cfmakeraw leaves input flow control by the terminal itself (IXOFF, IXANY) as it was: off,
    // so that Ctrl-S and Ctrl-Q go to the board like every other key.
    t.c_iflag &= ~static_cast<tcflag_t>(IXOFF | IXANY);
    return t;
}

RawTerminal::RawTerminal(int in_fd, int out_fd) : in_fd_(in_fd), out_fd_(out_fd) {
    if (live.active) throw std::logic_error("a RawTerminal is already live in this process");
    if (!isatty(in_fd)) throw std::system_error(errno ? errno : ENOTTY, std::generic_category(),
                                                "raw mode: descriptor " + std::to_string(in_fd) +
                                                    " is not a terminal");
    termios cooked{};
    if (tcgetattr(in_fd, &cooked) != 0)
        throw std::system_error(errno, std::generic_category(), "raw mode: tcgetattr");
    int pipe_fds[2];
    if (pipe2(pipe_fds, O_NONBLOCK | O_CLOEXEC) != 0)
        throw std::system_error(errno, std::generic_category(), "raw mode: pipe2");
    wake_read_ = pipe_fds[0];
    const int handler_out = open_again_nonblocking(out_fd);

    {
        SignalsHeld held;
        live.in_fd = in_fd;
        live.out_fd = out_fd;
        live.handler_out = handler_out;
        live.wake_write = pipe_fds[1];
        live.saved = cooked;
        live.raw_modes = make_raw(cooked);
        live.leave_len = live.enter_len = 0;
        live.resized = live.resumed = 0;
        live.raw = 0;
        live.want_raw = 1;
        live.active = 1;
        for (int s : ENDING_SIGNALS) install(s, on_ending_signal);
        install(SIGTSTP, on_stop_signal);
        install(SIGCONT, on_continue);
        install(SIGWINCH, on_resize);
        process_signals::set_last_words(last_words);
        if (!live.atexit_registered && std::atexit(restore_at_exit) == 0) live.atexit_registered = true;
    }
    // Marked raw first, so that a signal arriving just after the change restores it. The
    // change itself runs outside the held signals: started in the background, the SIGTTOU it
    // raises must be able to stop us until the shell gives us the terminal.
    live.raw = 1;
    if (tcsetattr(in_fd, TCSANOW, &live.raw_modes) != 0) {
        const int e = errno;
        restore();
        throw std::system_error(e, std::generic_category(), "raw mode: tcsetattr");
    }
}

RawTerminal::~RawTerminal() { restore(); }

void RawTerminal::restore() {
    if (restored_) return;
    restored_ = true;
    {
        SignalsHeld held;
        live.want_raw = 0;
        // Ending by a signal, a terminal that reads nothing does not hold the end up either.
        leave_raw_now(process_signals::deferred_signal() ? handler_fd() : live.out_fd);
        process_signals::set_last_words(nullptr);
        uninstall_all();
        if (live.wake_write >= 0) ::close(live.wake_write);
        live.wake_write = -1;
        if (live.handler_out >= 0) ::close(live.handler_out);
        live.handler_out = -1;
        live.active = 0;
    }
    if (wake_read_ >= 0) ::close(wake_read_);
    wake_read_ = -1;
}

bool RawTerminal::is_raw() const { return !restored_ && live.raw; }

void RawTerminal::set_leave_sequence(const std::string& bytes) {
    copy_sequence(bytes, live.leave, live.leave_len);
}

void RawTerminal::set_enter_sequence(const std::string& bytes) {
    copy_sequence(bytes, live.enter, live.enter_len);
}

bool RawTerminal::write_with_sequences(const std::string& bytes, const std::string& leave, const std::string& enter) {
    for (const std::string* seq : {&leave, &enter})
        if (seq->size() > MAX_SEQUENCE)
            throw std::length_error("terminal sequence of " + std::to_string(seq->size()) + " bytes is longer than " +
                                    std::to_string(MAX_SEQUENCE));
    SignalsHeld held;
    const bool ok = write_fully(out_fd_, bytes.data(), bytes.size());
    copy_sequence(leave, live.leave, live.leave_len);
    copy_sequence(enter, live.enter, live.enter_len);
    return ok;
}

bool write_fully(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        std::size_t chunk = size;
        if (process_signals::deferred_signal()) {
            // The run is ending by a signal: what the descriptor takes now goes, in pieces
            // small enough not to block, and nothing is waited for.
            pollfd p{fd, POLLOUT, 0};
            if (::poll(&p, 1, 0) != 1 || !(p.revents & POLLOUT)) {
                errno = EINTR;
                return false;
            }
            chunk = std::min<std::size_t>(size, 256);
        }
        const ssize_t n = ::write(fd, data, chunk);
        if (n > 0) {
            data += n;
            size -= static_cast<std::size_t>(n);
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else if (n < 0 && errno == EAGAIN) {
            pollfd p[2] = {{fd, POLLOUT, 0}, {process_signals::deferred_wake_fd(), POLLIN, 0}};
            ::poll(p, p[1].fd >= 0 ? 2 : 1, 1000);
        } else {
            return false;
        }
    }
    return true;
}

void RawTerminal::drain_wake() {
    if (wake_read_ < 0) return;
    char buf[64];
    while (::read(wake_read_, buf, sizeof buf) > 0) {}
}

bool RawTerminal::take_resized() {
    drain_wake();
    SignalsHeld held;
    const bool r = live.resized;
    live.resized = 0;
    return r;
}

bool RawTerminal::take_resumed() {
    drain_wake();
    SignalsHeld held;
    const bool r = live.resumed;
    live.resumed = 0;
    return r;
}

std::optional<TerminalSize> RawTerminal::size() const {
    if (auto s = terminal_size(out_fd_)) return s;
    return terminal_size(in_fd_);
}

}  // namespace exboard
