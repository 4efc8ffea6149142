// Power-on: what loading a program and restarting it both do, in one place, so that a
// restarted program meets the board exactly as the first run did.
#include "board/board_impl.h"

namespace exboard {

void Board::Impl::power_on() {
    // Every part as at power-on: no tick under way, the devices' registers reset, the debug
    // registers as a 386 has them after RESET.
    for (TickSource& t : timers) t.stop();
    for (Pic8259& p : pics) p.reset();
    for (SerialPort& p : serial) p.uart.reset();
    ports.reset();
    cpu.reset_debug_registers();
    nuvek.boot();
    if (program.format == ProgramFile::Format::Exe) nuvek.load_exe(exe, program.dos_name);
    else nuvek.load(program.bytes, program.dos_name);
    guard_runaway();
    for (TickSource& t : timers) t.start();
    // Nothing of a run before this one is left: its verdict, its waits, a step over a DOS call.
    state = RunState::Running;
    exit_status = 0;
    fault = Fault{};
    waiting_in_service = halted = spinning = call_returned = false;
    end_over();
    last_if = cpu.interrupts_enabled();
    // Where each line's status starts, for the probes (a UART reports only changes).
    for (const SerialPort& p : serial) report_uart_status(p, p.uart.lsr());
}

}  // namespace exboard
