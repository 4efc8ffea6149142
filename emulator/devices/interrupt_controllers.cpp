/*
 * Joins the two controllers into one 16-line unit: the slave's INT output drives the master's
 * cascade input, and the master's output is passed on to the owner's callback.
 */
#include "devices/interrupt_controllers.h"

#include <stdexcept>
#include <string>

namespace exboard {

InterruptControllers::InterruptControllers() {
    // Both callbacks capture this, so the object must stay at its address.
    slave.on_int_change = [this](bool level) { master.set_irq(CASCADE_IRQ, level); };
    master.on_int_change = [this](bool level) { if (on_int_change) on_int_change(level); };
}

void InterruptControllers::reset() {
    master.reset();
    slave.reset();
    last_line_ = -1;
}

void InterruptControllers::set_irq(int line, bool level) {
    if (line < 0 || line > 15 || line == CASCADE_IRQ)
        throw std::out_of_range("InterruptControllers::set_irq: line " + std::to_string(line) +
                                (line == CASCADE_IRQ ? " is the cascade from the slave" : " is not one of 0-15"));
    if (line < 8) master.set_irq(line, level);
    else slave.set_irq(line - 8, level);
}

std::uint8_t InterruptControllers::acknowledge() {
    // Read before acknowledging, which can move the request out of IRR and so change the answer.
    const int irq = master.next_request();
    const std::uint8_t vector = master.acknowledge();
    if (irq >= 0 && master.cascades(irq)) {
        if ((slave.icw3() & 7) != irq) {
            // The slave answers only to its own ID on the cascade lines: nobody drives the bus.
            last_line_ = -1;
            return 0xFF;
        }
        const int slave_irq = slave.next_request();
        last_line_ = slave_irq >= 0 ? 8 + slave_irq : -1;
        return slave.acknowledge();
    }
    last_line_ = irq;
    return vector;
}

}  // namespace exboard
