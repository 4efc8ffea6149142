// The system timer as the board's operating system runs it: a square wave on IRQ0 at the
// tick rate (the 8254's mode 3). The rising edge latches the request in the PIC.
#pragma once
#include <cstdint>
#include <functional>

#include "machine/irq_line.h"
#include "machine/scheduler.h"

namespace exboard {

// The wave's state, as a value.
struct TickSourceState {
    bool running_ = false, level_ = false;
    std::uint64_t edges_ = 0;
    Scheduler::EventId next_ = 0;   // the next edge, in the scheduler's queue
    // Hidden state: the wave's origin, the number of the next rising edge since it, and the
    // time that edge is scheduled for.
    vtime origin_ = 0;
    std::uint64_t cycle_ = 0;
    vtime next_rise_ = 0, next_fall_ = 0;
};

class TickSource : private TickSourceState {
public:
    // The scheduler must outlive the tick source: a pending edge is cancelled on destruction.
    TickSource(Scheduler& scheduler, const TimeConfig& time, IrqLine irq0);
    ~TickSource();
    TickSource(const TickSource&) = delete;
    TickSource& operator=(const TickSource&) = delete;

    // Starts the wave: the first rising edge comes one period after the call, then one
    // every period; each falling edge comes half a period after its rising edge. Rising
    // edge k comes at start + k * cpu_ips / tick_hz exactly, so a period that is not a whole
    // number of instructions does not drift. Starting a running source does nothing.
    // Throws std::invalid_argument when the tick rate is 0 or above the instruction rate.
    void start();
    // Stops the wave and takes the line low.
    void stop();
    // Stops the wave and zeroes the edge count.
    void reset();
    bool running() const { return running_; }
    std::uint64_t edges() const { return edges_; }
    bool level() const { return level_; }
    // When the next rising edge is due (VTIME_NEVER when stopped).
    vtime next_rise() const { return running_ ? next_rise_ : VTIME_NEVER; }
    // While the line is high: when it falls, and when the rising edge after that comes
    // (VTIME_NEVER when it is not known yet: with jitter it is drawn at the fall).
    vtime next_fall() const { return running_ && level_ ? next_fall_ : VTIME_NEVER; }
    vtime rise_after_fall() const;

    // Where jitter goes: maps the nominal time of a rising edge to the time it really comes
    // (empty: no jitter). A result before the present time means the present time.
    std::function<vtime(vtime nominal)> jitter;

    // Read out and put back; a running wave's next edge is in the scheduler's state of the
    // same moment.
    using State = TickSourceState;
    State state() const { return *this; }
    void restore(const State& s) { static_cast<State&>(*this) = s; }

private:
    enum Edge : std::uint64_t { RISE, FALL };
    vtime nominal_rise(std::uint64_t k) const;
    void schedule_rise();
    void rise();
    void fall();
    Scheduler& sched_;
    const TimeConfig& time_;
    IrqLine irq_;
    Scheduler::Kind edge_kind_;
};

}  // namespace exboard
