// The user's terminal in raw mode, given back as it was on every way out.
//
// Raw mode as a serial terminal wants it: no line editing, no echo, no signals from the keyboard
// (Ctrl-C, Ctrl-Z and Ctrl-\ are bytes for the board), no flow control (Ctrl-S, Ctrl-Q), no
// CR/LF translation either way, 8-bit clean.
//
// Ways out, and what happens on each:
//   - the object ends (normal end, quit key, guest fault, an exception unwinding): restore();
//   - exit() without unwinding (a fatal error path): an atexit handler restores;
//   - SIGTERM, SIGHUP, SIGINT and SIGPIPE, once process_signals defers them (exboard does):
//     the session ends in order and restores as the object ends; a second one restores from
//     its handler before it ends the process at once;
//   - SIGQUIT and the other signals that end a process by default (SIGABRT from
//     std::terminate, SIGSEGV, ...), and the four above when not deferred: the handler
//     restores, then the signal's previous disposition is put back and the signal raised
//     again, so the process ends with the status it would have had; a handler installed earlier is called instead. A signal
//     that was ignored when the terminal went raw stays ignored (nohup);
//   - SIGTSTP (kill -TSTP; the keyboard's Ctrl-Z goes to the board): restore, stop; on
//     SIGCONT raw mode comes back, the enter sequence is written again and take_resumed()
//     reports it, so the session redraws. A process continued in the background leaves the
//     shell's terminal alone and goes raw once it is in the foreground again.
// Restoring writes the leave sequence (the status line's tear-down), then puts the saved modes
// back. The screen is never cleared. The terminal's file status flags are never touched (no
// O_NONBLOCK on a descriptor the shell shares): wait for input with poll().
//
// Only one RawTerminal may be live at a time: signal dispositions and the controlling terminal
// belong to the whole process, so its state for the signal handlers is process-wide too.
#pragma once
#include <termios.h>

#include <cstddef>
#include <optional>
#include <string>

namespace exboard {

struct TerminalSize {
    unsigned rows = 0, cols = 0;
    bool operator==(const TerminalSize& o) const { return rows == o.rows && cols == o.cols; }
    bool operator!=(const TerminalSize& o) const { return !(*this == o); }
};

// The window size of the terminal on `fd`; nothing when it is no terminal or has no size.
std::optional<TerminalSize> terminal_size(int fd);

class RawTerminal {
public:
    // Puts the terminal on `in_fd` into raw mode; sequences go to `out_fd`. Throws
    // std::system_error when `in_fd` is no terminal or its modes cannot be read or set, and
    // std::logic_error when another RawTerminal is live.
    explicit RawTerminal(int in_fd = 0, int out_fd = 1);
    ~RawTerminal();
    RawTerminal(const RawTerminal&) = delete;
    RawTerminal& operator=(const RawTerminal&) = delete;

    static constexpr std::size_t MAX_SEQUENCE = 512;
    // Written just before the modes are restored, on every way out and before a suspend.
    // Kept in fixed storage because a signal handler writes it; throws std::length_error when
    // longer than MAX_SEQUENCE.
    void set_leave_sequence(const std::string& bytes);
    // Written just after raw mode comes back on resume.
    void set_enter_sequence(const std::string& bytes);
    // Writes `bytes` to the terminal and changes both sequences in one step, with the signals
    // held meanwhile: a signal that comes then finds either the old screen and the old
    // sequences or the new of both (a status line drawn is never left behind by a leave
    // sequence that does not know of it). False when the terminal refused the bytes.
    bool write_with_sequences(const std::string& bytes, const std::string& leave, const std::string& enter);

    // Writes the leave sequence and puts the saved modes back, for good. Safe to call twice.
    void restore();
    // Raw mode is in force now (false once restored, and while suspended).
    bool is_raw() const;

    // Readable when a signal wants the session's attention (resized, resumed); poll it beside
    // the keyboard. take_resized() and take_resumed() drain it.
    int wake_fd() const { return wake_read_; }
    // Each true once per SIGWINCH, or per resume, since the last call.
    bool take_resized();
    bool take_resumed();

    std::optional<TerminalSize> size() const;
    int in_fd() const { return in_fd_; }
    int out_fd() const { return out_fd_; }

    // The raw settings made from `cooked`: what the constructor applies.
    static termios make_raw(const termios& cooked);

private:
    void drain_wake();

    int in_fd_, out_fd_;
    int wake_read_ = -1;
    bool restored_ = false;
};

// Writes all of `data` to `fd`, waiting while a non-blocking descriptor is full; false on an
// error (errno says which). Once the run is ending by a signal (process_signals), it writes
// only what the descriptor takes without waiting, and false (EINTR) when it takes no more.
bool write_fully(int fd, const char* data, std::size_t size);

}  // namespace exboard
