// Something that rides along a front-end run and may end it: the checks of a scripted run
// (--expect-text, --scenario, --timeout). They are put together with the front end above both
// layers; the front end knows them only through this.
//
// Between slices the run asks how far the board may go and what ends a slice early; after
// each slice it lets the hook look. Once the hook has decided, the run ends as if the user
// had quit, without a word of its own. When the run ends for a reason of its own first (the
// quit key, a hang-up, its output failing), it tells the hook why.
#pragma once
#include <functional>
#include <string>

#include "machine/vtime.h"

namespace exboard {

class RunHook {
public:
    virtual ~RunHook() = default;
    // The longest the board may run from now (VTIME_NEVER: no limit of the hook's).
    virtual vtime allowance() = 0;
    // Ends a slice early once it holds (checked between the board's own slices); may be null.
    virtual const std::function<bool()>* until() const = 0;
    // After each slice of the board.
    virtual void after_slice() = 0;
    // The run decided: the front end ends it.
    virtual bool decided() const = 0;
    // The front end ends the run for a reason of its own, before the hook has decided.
    virtual void ended(const std::string& why) = 0;
};

}  // namespace exboard
