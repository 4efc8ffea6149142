// What the automation drives. The board is one such target (BoardTarget); the unit tests of
// the runner drive a small scripted stand-in, so that waits, time-outs and matching can be
// checked without a CPU.
#pragma once
#include <cstddef>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "automation/inside_counts.h"
#include "board/board.h"

namespace exboard {

class Checks;

class Target {
public:
    virtual ~Target() = default;
    virtual const TimeConfig& time() const = 0;
    virtual vtime now() const = 0;
    // Types bytes on the line at line rate, starting no earlier than `when`.
    virtual void type_at(vtime when, const std::string& bytes) = 0;
    // Board::run_until: runs until done() holds (checked between slices), the program ends or
    // faults, or `limit` instructions have passed.
    virtual bool run_until(const std::function<bool()>& done, vtime limit) = 0;
    virtual RunState state() const = 0;
    virtual int exit_status() const = 0;
    virtual const Fault& fault() const = 0;
    virtual bool led() const = 0;
    virtual std::size_t led_changes() const = 0;   // entries in the LED's history so far
    // What reached the terminal: the last bytes, at their positions in the whole stream.
    virtual const TerminalHistory& terminal() const = 0;
    // The same on any of the board's serial ports (0 is the terminal's); a port the target does
    // not have throws std::out_of_range naming it.
    virtual void type_at(unsigned port, vtime when, const std::string& bytes) {
        if (port != 0) throw std::out_of_range("no serial port " + std::to_string(port) + " here");
        type_at(when, bytes);
    }
    virtual const TerminalHistory& line_output(unsigned port) const {
        if (port != 0) throw std::out_of_range("no serial port " + std::to_string(port) + " here");
        return terminal();
    }
    // The counts of what happened inside (interrupts, EOIs, port writes), from the first call
    // on: the runner asks for them before the run when its scenario has steps about them.
    virtual InsideCounts& inside() = 0;
    // Why the run was ended from outside before its checks were done (the user quit the
    // session it rides along, say); "" while it was not.
    virtual std::string interrupted() const { return {}; }
    // Where the CPU is and what it is doing (Board::whereabouts), for a time-out's verdict;
    // "" when not known.
    virtual std::string whereabouts() const { return {}; }
    // The checks watching the run (checks/checks.h), for the steps that ask what they found;
    // null when nothing watches this target.
    virtual const Checks* checks() const { return nullptr; }
};

class BoardTarget : public Target {
public:
    // `checks` (may be null) are the ones watching `board`, made and kept by the caller.
    explicit BoardTarget(Board& board, const Checks* checks = nullptr) : board_(board), checks_(checks) {}
    const TimeConfig& time() const override;
    vtime now() const override;
    void type_at(vtime when, const std::string& bytes) override;
    bool run_until(const std::function<bool()>& done, vtime limit) override;
    RunState state() const override;
    int exit_status() const override;
    const Fault& fault() const override;
    bool led() const override;
    std::size_t led_changes() const override;
    const TerminalHistory& terminal() const override;
    void type_at(unsigned port, vtime when, const std::string& bytes) override;
    const TerminalHistory& line_output(unsigned port) const override;
    InsideCounts& inside() override;
    std::string whereabouts() const override;
    // A signal that ends exboard in order (see machine/process_signals.h).
    std::string interrupted() const override;
    const Checks* checks() const override { return checks_; }

private:
    Board& board_;
    const Checks* checks_;
    std::shared_ptr<InsideCounts> inside_;   // shared with the probe that feeds it
};

}  // namespace exboard
