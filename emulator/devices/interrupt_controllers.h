// The 386 EX's two 8259A controllers as its data sheet wires them: the slave's INT output is the
// master's IR2, and the master's INT is the CPU's INTR. An acknowledge of IR2 at the master is
// answered by the slave, which puts its own request in service and gives the vector; each
// controller then needs its own EOI (a slave's handler that writes only the master's leaves its
// level in service at the slave, and that controller's equal and lower levels stay blocked).
#pragma once
#include <cstdint>

#include "devices/pic8259.h"
#include "machine/irq_line.h"

namespace exboard {

class InterruptControllers {
public:
    InterruptControllers();
    InterruptControllers(const InterruptControllers&) = delete;
    InterruptControllers& operator=(const InterruptControllers&) = delete;

    Pic8259 master{Pic8259::Role::Master};
    Pic8259 slave{Pic8259::Role::Slave};
    static constexpr int CASCADE_IRQ = 2;   // the master input the slave drives

    // Both controllers as the BIOS leaves them (Pic8259::reset()).
    void reset();
    // Input `line`: 0-7 are the master's IR0-IR7, 8-15 the slave's IR0-IR7. Line 2 is the
    // cascade and driven by the slave alone: a device wired to it is an error.
    void set_irq(int line, bool level);
    // The CPU's interrupt acknowledge; the vector comes from the slave when the master chose
    // its cascade input. Only meaningful while the master's INT is high.
    std::uint8_t acknowledge();
    bool interrupt_pending() const { return master.interrupt_pending(); }
    // The master's INT output.
    IrqLine on_int_change;
    // The line (0-15) the last acknowledge put in service, or -1 for a spurious one.
    int last_acknowledged() const { return last_line_; }

private:
    int last_line_ = -1;
};

}  // namespace exboard
