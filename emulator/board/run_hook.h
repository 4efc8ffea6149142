// Something that rides along a run and may end it: the checks of a scripted run
// (--expect-text, --scenario, --timeout) riding along the front end's run. The hook never runs
// the board itself; whoever runs it (the front end's loop, or the checks' own driver) looks
// at the hook between slices, so the hook is a state machine and the run stays on one thread.
//
// Between slices the run asks for the hook's deadline: the next virtual instant at which the
// hook must look whatever else happens (a wait's time-out, a delay's end, the run's time-out).
// A slice may also end early once the hook is ready (what it waits for has come: a byte, the
// LED, the program's end), which the board's run loop asks between its own slices. After each
// slice the run polls the hook, which goes on as far as it can without the board running.
// Once the hook has decided, the run ends as if the user had quit, without a word of its own.
// When the run ends for a reason of its own first (the quit key, a hang-up, its output
// failing, a signal), it tells the hook why.
#pragma once
#include <string>

#include "machine/vtime.h"

namespace exboard {

class RunHook {
public:
    virtual ~RunHook() = default;
    // The absolute virtual time by which the board must stop for the hook to look
    // (VTIME_NEVER: none of the hook's).
    virtual vtime deadline() const = 0;
    // Whether the hook would get on now: ends a slice early (looked at between the board's
    // own slices). True once decided.
    virtual bool ready() = 0;
    // After each slice of the board.
    virtual void poll() = 0;
    // The run decided: the front end ends it.
    virtual bool decided() const = 0;
    // The front end ends the run for a reason of its own, before the hook has decided.
    virtual void ended(const std::string& why) = 0;
};

// How far the board may run from `now` before the hook must look.
inline vtime hook_allowance(const RunHook& hook, vtime now) {
    const vtime d = hook.deadline();
    return d > now ? d - now : 0;
}

}  // namespace exboard
