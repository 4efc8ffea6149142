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
bool take(int sig, Handler handler, const sigset_t& blocked, struct sigaction* before, bool even_if_ignored = false);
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

// Runs `fn`. A SIGABRT raised on this thread while it runs lands back here instead of ending
// the process: the rest of `fn` is skipped (with no destructors run) and false comes back;
// no handler taken with take() sees that SIGABRT.
bool run_catching_aborts(const std::function<void()>& fn);

}  // namespace exboard::process_signals
