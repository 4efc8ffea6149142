// The files a run can leave behind: serial logs, trace and waveform. They hang off the
// board's probe and terminal, so they work for a scripted run and for an interactive one.
#pragma once
#include <memory>
#include <string>

#include "automation/options.h"
#include "machine/vtime.h"

namespace exboard {

class Board;
class Checks;

class Recorders {
public:
    // Opens the files the options name and starts recording. Throws std::runtime_error
    // naming a file that cannot be opened or a bad trace filter. Recording stops when the
    // returned object is finished or destroyed (the board keeps no reference to it).
    // With `checks`, their reports go into the trace too. With `second`, a second board on a
    // cable beside `board`, the trace and the waveform carry its events as well (b2.); the
    // serial logs and the recorded scenario stay the first board's.
    static std::shared_ptr<Recorders> attach(Board& board, const AutomationOptions& options, Checks* checks = nullptr,
                                             Board* second = nullptr);
    ~Recorders();

    // Stops recording, writes the waveform up to `end`, closes every file. Throws
    // std::runtime_error naming a file that could not be written.
    void finish(vtime end);
    bool any() const;

    struct State;

private:
    Recorders() = default;
    std::shared_ptr<State> state_;
};

}  // namespace exboard
