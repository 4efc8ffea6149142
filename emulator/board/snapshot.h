// One look at the board at the present instant, as plain values: what every view of the board
// (the status line, scripted runs, the debugger, the web page, graders) reads, so that none of
// them needs a device's header or a device's accessors. Board::snapshot() fills it; it copies
// nothing that changes behind the caller's back.
#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

#include "machine/far_ptr.h"
#include "machine/vtime.h"

namespace exboard {

// Killed: a debugger ended the run (gdb's kill).
enum class RunState { NotLoaded, Running, Exited, Faulted, Killed };

// Whose handler an interrupt vector holds.
enum class VectorOwner {
    Nuvek,     // the one NUVEK put there when it booted
    Program,   // one in the program's own segment
    Other,     // anything else
};

struct VectorSnapshot {
    std::uint8_t number = 0;
    FarPtr handler;
    VectorOwner owner = VectorOwner::Nuvek;
};

// One serial port: where it is wired, its 16450, and the user's side of its line.
struct SerialSnapshot {
    unsigned port = 0;                    // its number (SIO0 is 0)
    const char* name = "";                // "SIO0"
    std::uint16_t base = 0;               // the UART's first I/O port
    std::uint16_t expanded_base = 0;      // and the same in the expanded I/O space
    int irq = 0;                          // the PIC input its interrupt drives
    bool irq_masked = false;              // that input masked in the PIC

    struct Uart {
        std::uint8_t ier = 0, iir = 0, lcr = 0, lsr = 0, mcr = 0, msr = 0, scr = 0;
        std::uint16_t divisor = 0;
        vtime frame_time = 0;             // one frame on the line at that divisor
        bool irq = false;                 // the level it drives on its PIC input
        bool transmitter_busy = false;    // a frame is on the wire
        std::uint32_t overruns = 0;       // received bytes lost since power-on
    } uart;

    std::size_t typing_queued = 0;        // typed bytes not yet on the line
};

struct BoardSnapshot {
    // The run.
    RunState state = RunState::NotLoaded;
    int exit_status = 0;                  // when Exited
    vtime now = 0;                        // virtual time, in instructions
    double seconds = 0;                   // the same, in seconds
    std::uint64_t ticks = 0;              // rising edges of IRQ0 since power-on
    std::uint64_t interrupts_delivered = 0;   // hardware interrupts the CPU has taken

    // The CPU, between two slices.
    struct Cpu {
        std::uint16_t cs = 0, ip = 0;
        bool interrupts_enabled = false;  // FLAGS.IF
        bool halted = false;              // after HLT, until an interrupt
        bool waiting_in_service = false;  // inside a NUVEK service that waits (for a key, say)
    } cpu;

    // The LED on the I/O-port unit.
    bool led_lit = false;

    // The vectors the program takes over: the serial unit's and the user tick's.
    VectorSnapshot vector_0c, vector_1c;

    // The master 8259A, and the slave on its IR2 (inputs 8-15).
    struct Pic {
        std::uint8_t imr = 0, irr = 0, isr = 0;
        std::uint8_t vector_base = 0;
        bool int_output = false;          // the master's: a request the CPU would take with IF set;
                                          // the slave's: its request on the master's IR2
        std::uint8_t line_levels = 0;     // the level of each request line, IR0 in bit 0
        bool masked(int irq) const { return (imr >> irq) & 1u; }
    } pic, slave_pic;

    // The timer unit's three counters (counter 0 makes the tick).
    struct Counter {
        int mode = 0;                     // 0-5
        bool bcd = false;
        int access = 3;                   // 1: LSB only, 2: MSB only, 3: LSB then MSB
        std::uint16_t count = 0;          // as written (0: the full range)
        std::uint16_t value = 0;          // the counting element, as a read would give it
        bool out = false;                 // TMROUTn
        bool null_count = false;          // a count written, not yet loaded
        bool counting = false;
        int irq = -1;                     // the interrupt input its output drives
    };
    struct Timer {
        std::uint32_t clock_hz = 0;       // the counters' input clock
        Counter counters[3];
    } timer;

    // The serial ports, port n at serial[n] (SIO0, the user's terminal, first).
    std::vector<SerialSnapshot> serial;
};

}  // namespace exboard
