// The wire from the timer unit's TMROUT0 to the master controller's IR0: the board's tick.
// It counts the rising edges that reach IR0, and, for stress testing, can make each of them
// come late (BoardConfig::tick_jitter): the delay for a rise is drawn when the edge before it
// has fallen at IR0 (at power-on for the first), and the fall follows that rise by the wave's
// own half period, so that the line into the controller stays a clean square wave.
#pragma once
#include <cstdint>
#include <functional>

#include "devices/pit8254.h"
#include "machine/irq_line.h"
#include "machine/scheduler.h"

namespace exboard {

// The wire's state, as a value.
struct TickWireState {
    bool level_ = false;           // IR0 as the wire drives it
    bool out_ = false;             // TMROUT0 as last seen
    std::uint64_t edges_ = 0;      // rising edges that reached IR0
    // With a delay only: the delay drawn for the next rise; a rise of TMROUT0 not yet passed
    // on (its time, VTIME_NEVER when none) and the half period of its wave; the edge under way.
    vtime delay_ = 0;
    vtime owed_rise_ = VTIME_NEVER, owed_half_ = VTIME_NEVER, half_ = VTIME_NEVER;
    vtime next_rise_ = VTIME_NEVER, next_fall_ = VTIME_NEVER;
    Scheduler::EventId event_ = 0;
};

class TickWire : private TickWireState {
public:
    // The scheduler must outlive the wire; `timer` is the unit whose counter 0 feeds it.
    TickWire(Scheduler& scheduler, const Pit8254& timer, IrqLine ir0);
    ~TickWire();
    TickWire(const TickWire&) = delete;
    TickWire& operator=(const TickWire&) = delete;

    // Draws the delay of the next rise, in instructions (empty: none). Called at power-on and
    // each time IR0 falls.
    std::function<vtime()> jitter;

    // What TMROUT0 is connected to.
    void tmrout0(bool level);
    // Power-on: IR0 low, nothing under way, the count of edges zeroed, the first delay drawn.
    void power_on();

    bool level() const { return level_; }
    std::uint64_t edges() const { return edges_; }
    // Whether counter 0 makes a tick at all (it rises again, as things stand, or a rise is on
    // its way to IR0).
    bool running() const { return next_rise() != VTIME_NEVER; }
    // When the next rising edge reaches IR0 (VTIME_NEVER when none is coming). With a delay
    // it is drawn only once IR0 has fallen: until then, the present time stands for it.
    vtime next_rise() const;
    // While IR0 is high: when it falls, and when the rising edge after that comes (VTIME_NEVER
    // when not known: with a delay it is drawn at the fall).
    vtime next_fall() const;
    vtime rise_after_fall() const;

    using State = TickWireState;
    State state() const { return *this; }
    void restore(const State& s) { static_cast<State&>(*this) = s; }

private:
    enum Edge : std::uint64_t { RISE, FALL };
    void drive(bool level);
    void schedule_rise();
    void on_edge(std::uint64_t edge);
    Scheduler& sched_;
    const Pit8254& timer_;
    IrqLine ir0_;
    Scheduler::Kind kind_;
};

}  // namespace exboard
