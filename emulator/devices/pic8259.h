// Intel 8259A programmable interrupt controller (the master, at 0x20/0x21), as a PC uses it:
// edge-triggered, fixed priority with IR0 highest, non-specific EOI, vectors from 8.
#pragma once
#include <cstdint>

#include "machine/io_bus.h"

namespace exboard {

class Pic8259 : public IoDevice {
public:
    Pic8259() { reset(); }
    // Power-on state of a PC after its BIOS initialised the master: vectors 8-15, all masked
    // off by the operating system as it sees fit.
    void reset();

    std::uint8_t read(std::uint16_t offset) override;
    void write(std::uint16_t offset, std::uint8_t value, Origin origin) override;

    // Level of input line `irq` (0-7). A rising edge latches the request in IRR.
    void set_irq(int irq, bool level);

    // INT output: an unmasked request of higher priority than any in service.
    bool interrupt_pending() const;
    // The CPU's interrupt acknowledge: moves the chosen request from IRR to ISR and returns
    // its vector. Only valid while interrupt_pending().
    std::uint8_t acknowledge();

    std::uint8_t irr() const { return irr_; }
    std::uint8_t isr() const { return isr_; }
    std::uint8_t imr() const { return imr_; }
    std::uint8_t vector_base() const { return vector_base_; }

    static constexpr std::uint8_t OCW2_EOI = 0x20;
    static constexpr std::uint8_t ICW1_INIT = 0x10;

private:
    int highest_request() const;   // -1 when none
    int highest_in_service() const;

    std::uint8_t irr_ = 0, isr_ = 0, imr_ = 0;
    std::uint8_t vector_base_ = 0x08;
    bool read_isr_ = false;        // OCW3 chose ISR (true) or IRR (false) for reads of port 0x20
    // Hidden state: the last level seen on each input, to find rising edges.
    std::uint8_t line_levels_ = 0;
    // Hidden state: which initialisation word comes next (0 when not initialising).
    int init_step_ = 0;
    bool icw4_needed_ = false;
};

}  // namespace exboard
