// The whole board as a value: the CPU and its memory, every device, the scheduler with its
// pending events, the terminal's side of the line with the bytes in flight, NUVEK, and what
// the run loop carries from one slice to the next. Read with Board::save_state() and put
// back with Board::restore_state(), between runs; from the put-back point the board runs
// exactly as it ran from the point it was read at, given the same inputs.
//
// What is not in it is the board's wiring and the people watching it: the program's file
// and symbols, the probes and listeners, run hooks, the debugger with its breakpoints and
// watchpoints, the write guard's ranges, the configuration.
#pragma once
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "board/board.h"
#include "devices/i386ex_ports.h"
#include "board/tick_wire.h"
#include "devices/pic8259.h"
#include "devices/pit8254.h"
#include "devices/uart16450.h"
#include "machine/cpu.h"
#include "machine/scheduler.h"
#include "machine/serial_line.h"
#include "nuvek/nuvek.h"

namespace exboard {

struct BoardState {
    Cpu::State cpu;
    Scheduler::State scheduler;
    // One for each row of the board's tables of parts, in their order: the interrupt
    // controllers (the master, then the slave), the serial ports (UART and line), the timer
    // units; then the wire of the tick from counter 0 to IR0.
    std::vector<Pic8259::State> pics;
    std::vector<Uart16450::State> uarts;
    std::vector<SerialLine::State> lines;
    std::vector<Pit8254::State> timers;
    TickWire::State tick;
    I386exPortUnit::State ports;
    Nuvek::State nuvek;

    // The run loop, between two slices.
    struct Run {
        RunState state = RunState::NotLoaded;
        Fault fault;
        int exit_status = 0;
        bool waiting_in_service = false, halted = false, spinning = false, call_returned = false;
        bool intr = false;      // the PIC's INT output as the CPU sees it
        bool last_if = false;   // the IF last reported to the probes
        std::uint64_t interrupts = 0;
        std::mt19937_64 rng;    // hostile timing's draws
        vtime next_preempt = 0;
        std::vector<StrayWrite> strays;
        std::uint64_t stray_count = 0;
    } run;

    // What the board has shown so far.
    TerminalHistory terminal{Board::TERMINAL_HISTORY};
    std::vector<TerminalHistory> other_output;   // what the other ports sent, SIO1 first
    History<LedChange> leds{Board::LED_HISTORY};
    History<std::string> diagnostics{Board::DIAGNOSTICS_HISTORY};
};

}  // namespace exboard
