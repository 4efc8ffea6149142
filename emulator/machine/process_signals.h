// The process's signal dispositions have one owner: this module. Each part of exboard that
// wants a signal asks here instead of calling sigaction() itself: the terminal (to give the
// screen back before the process ends or stops, and to hear of resizes) and the CPU (to come
// back from Unicorn's translator when it aborts the process, see cpu.cpp). So each signal has
// one handler, and the order between the parts is decided here: a SIGABRT raised while the
// CPU catches aborts goes back to the CPU and to no one else.
//
// The handlers and the calls marked so are async-signal-safe.
#pragma once
#include <signal.h>

#include <functional>

namespace exboard::process_signals {

using Handler = void (*)(int sig, siginfo_t* info, void* context);

// Makes `handler` the one the process runs for `sig`, with the signals in `blocked` held
// while it runs; system calls it interrupts are restarted. An ignored signal stays ignored
// (nohup, a parent that means it) unless `even_if_ignored`: then nothing changes and false
// comes back. *before gets what the process had before exboard took the signal, for a
// handler that passes the signal on.
// With `restart` false, a system call the handler interrupts fails with EINTR instead.
bool take(int sig, Handler handler, const sigset_t& blocked, struct sigaction* before, bool even_if_ignored = false,
          bool restart = true);
// Gives `sig` back to what it was before take().
void give_back(int sig);

// From a handler: the signal's disposition from before goes back and the signal is raised
// again, so the process ends as it would have without exboard (it arrives once the handler
// returns, the signal being blocked in it). Async-signal-safe.
void raise_as_before(int sig);
// From a handler of a stop signal: stops the process for real, with SIGCONT free to run its
// handler meanwhile; returns once the process is continued, the handler in place again.
// Async-signal-safe.
void stop_as_before(int sig);

// ---- An orderly end ---------------------------------------------------------------------
// SIGHUP, SIGINT, SIGPIPE and SIGTERM end exboard, but not in the middle of a slice: the
// handler only notes the first that comes and makes wake_fd() readable; the run loops look
// between slices, close the run as they would at its end (the terminal given back, every
// file written), and end_by_deferred() then ends the process by that signal, as the shell
// expects. System calls it interrupts fail with EINTR (a write to a terminal that reads
// nothing, a read of standard input that waits), and one that lands on another thread is
// passed on to the thread that took the signals, so that its blocked call returns too. A
// second such signal while the first waits ends the process at once, after the last words
// (but for SIGPIPE, which the process's own writes raise once more after the first).

// Takes those signals (an ignored one stays ignored) for the calling thread, the one that
// runs the board. Once per process; later calls change nothing.
void defer_ending_signals();
// The signal that came, or 0. Async-signal-safe.
int deferred_signal();
// Readable once a deferred signal has come (never drained); -1 before defer_ending_signals().
int deferred_wake_fd();
// Whether `sig` is one taken by defer_ending_signals().
bool is_deferred(int sig);
// Run by the handler just before a second signal ends the process at once (the terminal
// gives itself back); async-signal-safe; null for none.
void set_last_words(void (*words)());
// Ends the process by the deferred signal, as it would have ended without exboard; returns
// only when none came (or its old disposition let the process live on).
void end_by_deferred();
// "SIGTERM".
const char* signal_name(int sig);

// Runs `fn`. A SIGABRT raised on this thread while it runs lands back here instead of ending
// the process: the rest of `fn` is skipped (with no destructors run) and false comes back;
// no handler taken with take() sees that SIGABRT.
bool run_catching_aborts(const std::function<void()>& fn);

}  // namespace exboard::process_signals
