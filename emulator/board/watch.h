// What a watcher of the board is told as the program runs: the moments where a program's
// interrupt and serial code commonly goes wrong. Each is called on the board's thread, at the
// instruction concerned (the board's CPU and chips can be read there), and only when it
// happens: nothing here runs for instructions in between.
#pragma once
#include <cstdint>

#include "machine/far_ptr.h"
#include "machine/vtime.h"

namespace exboard {

// The instruction an event belongs to.
struct Place {
    std::uint16_t cs = 0, ip = 0;
    bool operator==(const Place& o) const { return cs == o.cs && ip == o.ip; }
    bool operator<(const Place& o) const { return cs != o.cs ? cs < o.cs : ip < o.ip; }
};

// An interrupt taken: a hardware request (irq 0-15, 8-15 the slave's) or an INT n / exception
// (irq -1) whose vector leads into guest code. `from` is the interrupted CS:IP (the return address pushed),
// `ss:sp` the stack with the frame on it, `handler` where the vector led.
struct InterruptEntry {
    vtime when = 0;
    std::uint8_t vector = 0;
    int irq = -1;
    Place from;
    FarPtr handler;
    std::uint16_t ss = 0, sp = 0;
};

// A misuse of the serial unit's buffers (see Uart16450::Slip).
enum class UartSlip { ReadEmpty, WriteFull, Overrun };

class BoardWatcher {
public:
    virtual ~BoardWatcher() = default;
    virtual void interrupt_entered(const InterruptEntry&) {}
    // An IRET is about to run at `at`; the registers are as it finds them.
    virtual void interrupt_returning(Place) {}
    // The program wrote an end of interrupt: a specific one names `level`; a non-specific one
    // clears `level` (-1: nothing was in service). `isr` as it was before.
    // `slave`: written to the slave controller (its level 0-7 and its ISR), else to the master.
    virtual void eoi_written(Place, bool /*specific*/, int /*level*/, std::uint8_t /*isr*/, bool /*slave*/) {}
    // `base`: the first of the UART's ports, which names the serial unit.
    virtual void uart_slip(Place, UartSlip, std::uint16_t /*base*/) {}
    // A received byte is now waiting in the RBR of the UART at `base` (LSR's DR has risen).
    virtual void uart_received(std::uint16_t /*base*/) {}
    // The program wrote a port of an interrupt controller or a serial unit, at its DOS-compatible
    // or its expanded address (after the write).
    virtual void port_written(Place, std::uint16_t /*port*/, std::uint8_t /*value*/) {}
    // INT 21h (or INT 20h, as 0x20) called by the code at `at`.
    virtual void dos_called(Place, std::uint8_t /*function*/) {}
    // Set-vector (INT 21h function 25h) called by the code at `at`.
    virtual void vector_set(Place, std::uint8_t /*vector*/, FarPtr /*to*/) {}
    // An interrupt request line changed level.
    virtual void irq_level(int /*irq*/, bool /*level*/) {}
    // Between two slices of running (IF and the controller's output as they are there).
    virtual void between_slices() {}
    // The program ended (INT 21h function 4Ch or INT 20h), at `at`.
    virtual void program_ended(Place) {}
    // The program was started afresh (Board::restart).
    virtual void restarted() {}
};

}  // namespace exboard
