// The system timer as the board's operating system runs it: a square wave on IRQ0 at the
// tick rate (the 8254's mode 3). The rising edge latches the request in the PIC.
#pragma once
#include <cstdint>

#include "devices/irq_line.h"
#include "machine/scheduler.h"

namespace exboard {

class TickSource {
public:
    TickSource(Scheduler& scheduler, const TimeConfig& time, IrqLine irq0);
    // Starts the wave: the first rising edge comes one period after `start` (at 0 when
    // not given).
    void start();
    void stop();
    std::uint64_t edges() const { return edges_; }
    bool level() const { return level_; }

private:
    void rise();
    void fall();
    Scheduler& sched_;
    const TimeConfig& time_;
    IrqLine irq_;
    bool running_ = false, level_ = false;
    std::uint64_t edges_ = 0;
    Scheduler::EventId next_ = 0;
};

}  // namespace exboard
