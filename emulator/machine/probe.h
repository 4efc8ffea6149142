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
    LineBreak,   // the terminal's break has lasted a frame, and the UART has seen it: start, end (when
                 // the line goes back to mark)
    IrqLevel,    // an interrupt request line changed level: irq, level
    InterruptFlag,  // the CPU's IF as seen between two slices: level
    UartStatus,  // the UART's LSR data-ready or THR-empty bits changed: value = LSR
    Eoi,         // an end of interrupt reached the PIC: irq = the level whose service it ended (-1:
                 // none was), value = the command written
};

struct ProbeEvent {
    vtime when = 0;
    ProbeKind kind = ProbeKind::Io;
    bool write = false;          // Io
    bool level = false;          // Led, IrqLevel, InterruptFlag
    std::uint8_t size = 0;       // Io
    std::uint16_t port = 0;      // Io
    std::uint32_t value = 0;     // Io value, Vector seg:off, Line byte, UartStatus LSR, Eoi OCW2
    int irq = -1;                // Irq, IrqLevel, Eoi
    std::uint8_t vector = 0;     // Irq, Vector
    std::uint8_t number = 0;     // Dos function
    std::uint16_t cs = 0, ip = 0;   // Dos, Irq: where the CPU was
    vtime start = 0;             // LineRx, LineTx: when the frame's start bit began; LineBreak: the break
    vtime end = 0;               // LineBreak: when the line goes back to mark
    std::uint8_t serial = 0;     // LineRx, LineTx, LineBreak, UartStatus: the serial port (SIO0 is 0)
    Origin origin = Origin::Program;

    // One constructor a kind, so that each event carries exactly the fields its kind has.
    static ProbeEvent io(vtime when, const IoAccess& a) {
        ProbeEvent e = of(when, ProbeKind::Io);
        e.write = a.write;
        e.port = a.port;
        e.size = a.size;
        e.value = a.value;
        e.origin = a.origin;
        return e;
    }
    // An interrupt the CPU takes: from the PIC's input `irq`, or (irq -1) a software INT
    // routed to guest code; cs:ip is where the CPU was.
    static ProbeEvent interrupt(vtime when, std::uint8_t vector, int irq, std::uint16_t cs, std::uint16_t ip) {
        ProbeEvent e = of(when, ProbeKind::Irq);
        e.vector = vector;
        e.irq = irq;
        e.cs = cs;
        e.ip = ip;
        return e;
    }
    // A DOS service called by the code at cs:ip, with AX as it called.
    static ProbeEvent dos(vtime when, std::uint8_t function, std::uint16_t ax, std::uint16_t cs, std::uint16_t ip) {
        ProbeEvent e = of(when, ProbeKind::Dos);
        e.number = function;
        e.value = ax;
        e.cs = cs;
        e.ip = ip;
        return e;
    }
    static ProbeEvent vector_set(vtime when, std::uint8_t vector, std::uint16_t segment, std::uint16_t offset,
                                 std::uint16_t cs, std::uint16_t ip) {
        ProbeEvent e = of(when, ProbeKind::Vector);
        e.vector = vector;
        e.value = (static_cast<std::uint32_t>(segment) << 16) | offset;
        e.cs = cs;
        e.ip = ip;
        return e;
    }
    static ProbeEvent led(vtime when, bool lit) { return with_level(of(when, ProbeKind::Led), lit); }
    static ProbeEvent line_rx(vtime when, unsigned serial, std::uint8_t byte, vtime start) {
        ProbeEvent e = on_line(when, ProbeKind::LineRx, serial);
        e.value = byte;
        e.start = start;
        return e;
    }
    static ProbeEvent line_tx(vtime when, unsigned serial, std::uint8_t byte, Origin origin, vtime start) {
        ProbeEvent e = on_line(when, ProbeKind::LineTx, serial);
        e.value = byte;
        e.origin = origin;
        e.start = start;
        return e;
    }
    static ProbeEvent line_break(vtime when, unsigned serial, vtime start, vtime end) {
        ProbeEvent e = on_line(when, ProbeKind::LineBreak, serial);
        e.start = start;
        e.end = end;
        return e;
    }
    static ProbeEvent irq_level(vtime when, int irq, bool level) {
        ProbeEvent e = with_level(of(when, ProbeKind::IrqLevel), level);
        e.irq = irq;
        return e;
    }
    static ProbeEvent interrupt_flag(vtime when, bool set) {
        return with_level(of(when, ProbeKind::InterruptFlag), set);
    }
    static ProbeEvent eoi(vtime when, int level, std::uint8_t ocw2) {
        ProbeEvent e = of(when, ProbeKind::Eoi);
        e.irq = level;
        e.value = ocw2;
        return e;
    }
    static ProbeEvent uart_status(vtime when, unsigned serial, std::uint8_t lsr) {
        ProbeEvent e = on_line(when, ProbeKind::UartStatus, serial);
        e.value = lsr;
        return e;
    }

private:
    static ProbeEvent of(vtime when, ProbeKind kind) {
        ProbeEvent e;
        e.when = when;
        e.kind = kind;
        return e;
    }
    static ProbeEvent on_line(vtime when, ProbeKind kind, unsigned serial) {
        ProbeEvent e = of(when, kind);
        e.serial = static_cast<std::uint8_t>(serial);
        return e;
    }
    static ProbeEvent with_level(ProbeEvent e, bool level) {
        e.level = level;
        return e;
    }
};

using ProbeSink = std::function<void(const ProbeEvent&)>;

// The board's serial ports are numbered from 0 as the Intel386 EX names its units; the user's
// terminal is on the first.
constexpr unsigned SIO0 = 0;

// The LSR bits a UartStatus event is about, where the 16450 has them.
constexpr std::uint8_t UART_STATUS_DR = 0x01, UART_STATUS_THRE = 0x20;
inline bool uart_data_ready(const ProbeEvent& e) { return (e.value & UART_STATUS_DR) != 0; }
inline bool uart_thr_empty(const ProbeEvent& e) { return (e.value & UART_STATUS_THRE) != 0; }

}  // namespace exboard
