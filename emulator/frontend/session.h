// The front end's two ways of running a loaded board (interactive_session.cpp, piped_run.cpp;
// what they share is in run_common.h).
//
// Interactive (standard input is a terminal, or the line is on a pty or TCP): virtual time
// paced to the wall clock, so a pause of 51 ticks lasts its half second and a program waiting
// in its delay loop costs the host little; keys are typed on the line as they arrive, stamped
// with the virtual time of their arrival. With --serial stdio the line is this terminal: raw
// mode, EUC-KR shown as UTF-8 and typed UTF-8 sent as EUC-KR, --imap and --omap, the status
// line, the escape key, and local echo (shown as picocom shows it by default: Enter as CR LF,
// DEL as BS). With pty or tcp the line's raw bytes go there instead, and this
// terminal keeps the status line and the escape key (so Ctrl-A x still quits). The session
// ends when the program ends (after all it sent has gone out), on a guest fault, on the quit
// key, or when the terminal hangs up. With a pty or TCP line, what the line had to drop is
// counted by why and reported on the error descriptor at the end. With a second board on a
// cable beside it (FrontendOptions::board2), its ports on this terminal take their turn on the
// screen with the first board's, keys go to the board on the screen, and once the first
// board's program has ended the session goes on with the second alone for a while.
//
// Piped (--serial stdio and standard input is no terminal): standard input is typed on the
// line from the start, at line rate, and the line's output goes to standard output, both
// converted as --charset and the maps say; no pacing, no status line, no escape key. The run
// ends when the program ends, once everything it sent has reached the terminal. The result
// is the same however standard input arrives: the session reads ahead and never lets the
// line go idle while unread input remains, so a slow pipe only makes the run wait.
//
// Both return the process exit status: the program's own when it ended, 3 after a guest fault
// (reported on the error descriptor with what and where), 2 when the line cannot be set up,
// 0 when the user quit or the terminal went away, 1 when a piped run's standard output fails
// (a closed pipe, when SIGPIPE is ignored). A signal that process_signals defers ends either
// between two slices, as the program's end would (the terminal given back, the line's last
// bytes sent, a scripted run's checks told): they return, and the caller ends by the signal.
#pragma once
#include <chrono>
#include <cstdint>

#include "frontend/options.h"
#include "frontend/status_line.h"
#include "machine/vtime.h"

namespace exboard {

class Board;

// Keeps virtual time in step with the wall clock.
class Pacer {
public:
    using Clock = std::chrono::steady_clock;

    // `max_lag`: how far virtual time may fall behind before the debt is forgiven rather than
    // paid back at full speed (a slow host, a stop, time held for a client).
    Pacer(std::uint64_t cpu_ips, vtime max_lag) : ips_(cpu_ips ? cpu_ips : 1), max_lag_(max_lag) {}

    // From here on, virtual time `v` belongs to wall time `wall`.
    void anchor(vtime v, Clock::time_point wall);
    // How far the board may run from `now` to be in step at `wall`; 0 when it is ahead.
    vtime due(vtime now, Clock::time_point wall);
    // How long from `wall` until virtual time `v` is due; zero when it already is.
    Clock::duration until(vtime v, Clock::time_point wall) const;
    // How long the session may sleep at `wall` before the board at `now` needs running again.
    // While it waits for an event (`quiet_until`, after now: see Board::quiet_until) that is
    // until the event is due, for nothing before it shows; while it computes, until `step`
    // more is due, so that its work is spread out in step with the wall clock. Zero when that
    // is due already (the board is behind: it runs without sleeping); never more than
    // `longest`.
    Clock::duration sleep_for(vtime now, vtime quiet_until, vtime step, Clock::time_point wall,
                              Clock::duration longest) const;

private:
    std::uint64_t ips_;
    vtime max_lag_;
    vtime v0_ = 0;
    Clock::time_point w0_{};
};

// What the status line shows, read from the board, with serial port `port` on the screen.
BoardStatus read_board_status(const Board& board, unsigned port = 0);

int run_interactive(Board& board, const FrontendOptions& options, int in_fd = 0, int out_fd = 1, int err_fd = 2);
int run_piped(Board& board, const FrontendOptions& options, int in_fd = 0, int out_fd = 1, int err_fd = 2);
// Piped when the line is stdio and `in_fd` is no terminal; interactive otherwise.
int run_frontend(Board& board, const FrontendOptions& options, int in_fd = 0, int out_fd = 1, int err_fd = 2);

}  // namespace exboard
