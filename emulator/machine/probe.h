// What the board reports as it runs: every port access, interrupt, DOS call, LED change,
// line byte and signal edge, stamped with virtual time. The trace, the waveform and the
// test harness are all built on these events.
#pragma once
#include <cstdint>
#include <functional>
#include <string>

#include "machine/io_bus.h"
#include "machine/vtime.h"

namespace exboard {

enum class ProbeKind : std::uint8_t {
    Io,          // port access: write, port, size, value, origin
    Irq,         // interrupt delivered to the CPU: vector, irq (-1 for a software INT routed to guest code)
    Dos,         // DOS service called: number = AH (or 0x20 for INT 20h), cs:ip of the caller
    Vector,      // an interrupt vector changed: vector, segment:offset in value (seg << 16 | off)
    Led,         // LED changed: level
    LineRx,      // a byte's frame has completely arrived at the UART from the terminal: value, start
    LineTx,      // a byte's frame has completely left the UART towards the terminal: value, start, origin
    IrqLevel,    // an interrupt request line changed level: irq, level
    InterruptFlag,  // the CPU's IF as seen between two slices: level
    UartStatus,  // the UART's LSR data-ready or THR-empty bits changed: value = LSR
};

struct ProbeEvent {
    vtime when = 0;
    ProbeKind kind = ProbeKind::Io;
    bool write = false;          // Io
    bool level = false;          // Led, IrqLevel, InterruptFlag
    std::uint8_t size = 0;       // Io
    std::uint16_t port = 0;      // Io
    std::uint32_t value = 0;     // Io value, Vector seg:off, Line byte, UartStatus LSR
    int irq = -1;                // Irq, IrqLevel
    std::uint8_t vector = 0;     // Irq, Vector
    std::uint8_t number = 0;     // Dos function
    std::uint16_t cs = 0, ip = 0;   // Dos, Irq: where the CPU was
    vtime start = 0;             // LineRx, LineTx: when the frame's start bit began
    Origin origin = Origin::Program;
};

using ProbeSink = std::function<void(const ProbeEvent&)>;

}  // namespace exboard
