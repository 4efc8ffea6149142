// The Intel386 EX's on-chip I/O-port unit (0xF800-0xF8FF as the board decodes it), of which
// the board uses the configuration, direction and latch registers of ports 1 to 3. The LED
// hangs on pin P3.6.
//
// Every register in the range is a byte that reads back what was written, except the
// read-only PnPIN registers, which read the pins. A port pin (PnCFG bit clear) reads its latch
// bit: as a complementary output (PnDIR bit clear) it drives the latch; as an open-drain
// output or input (PnDIR bit set) it drives 0 or floats, and nothing on this board pulls a
// floating pin low, so it reads the latch's 1. A pin given to its peripheral (PnCFG bit set)
// reads 1: the peripherals are not modelled.
#pragma once
#include <cstdint>
#include <functional>
#include <vector>

#include "machine/io_bus.h"
#include "machine/scheduler.h"

namespace exboard {

// The unit's registers, as a value.
struct I386exPortUnitState {
    std::uint8_t regs_[0x100] = {};
    // Hidden state: the LED's last shown level, to report only changes.
    bool led_ = false;
};

class I386exPortUnit : public IoDevice, private I386exPortUnitState {
public:
    static constexpr std::uint16_t BASE = 0xF800, SIZE = 0x100;
    // Addresses of the registers the model gives meaning to.
    static constexpr std::uint16_t P1CFG = 0xF820, P3CFG = 0xF824, PINCFG = 0xF826, P2CFG = 0xF822,
                                   P1PIN = 0xF860, P1LTC = 0xF862, P1DIR = 0xF864,
                                   P2PIN = 0xF868, P2LTC = 0xF86A, P2DIR = 0xF86C,
                                   P3PIN = 0xF870, P3LTC = 0xF872, P3DIR = 0xF874;
    static constexpr std::uint8_t LED_PIN_MASK = 0x40;   // P3.6

    explicit I386exPortUnit(const Scheduler& scheduler) : sched_(scheduler) { reset(); }
    // The 386 EX's reset values: PnCFG and PINCFG 0x00 (port pins), PnDIR 0xFF (inputs),
    // PnLTC 0xFF; every other register of the range 0x00. The LED is dark.
    void reset();

    std::uint8_t read(std::uint16_t offset) override;
    void write(std::uint16_t offset, std::uint8_t value, Origin origin) override;

    // Lit when P3.6 is a port pin (P3CFG bit 6 clear), an output (P3DIR bit 6 clear) and its
    // latch bit is 1.
    bool led_lit() const;
    std::function<void(bool lit)> on_led_change;

    struct Write { vtime when; std::uint16_t port; std::uint8_t value; };
    // Told of every write to the unit, in order, PnPIN writes included. Nothing is kept here:
    // a run may write the latch millions of times.
    std::function<void(const Write&)> on_write;
    // The stored register (for PnPIN: the last value written, which the pins ignore).
    std::uint8_t reg(std::uint16_t port) const { return regs_[port - BASE]; }
    // What a read of PnPIN (n = 1..3) returns.
    std::uint8_t pin_levels(int port_number) const;

    using State = I386exPortUnitState;
    State state() const { return *this; }
    void restore(const State& s) { static_cast<State&>(*this) = s; }

private:
    void update_led();

    const Scheduler& sched_;
    static_assert(sizeof(I386exPortUnitState::regs_) == SIZE, "a register for every port of the range");
};

}  // namespace exboard
