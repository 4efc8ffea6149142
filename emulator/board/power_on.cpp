// Power-on: what loading a program and restarting it both do, in one place, so that a
// restarted program meets the board exactly as the first run did.
#include "board/board_impl.h"

namespace exboard {

void Board::Impl::power_on() {
    // Every part as at power-on: no tick under way, the devices' registers reset, the debug
    // registers as a 386 has them after RESET.
    tick.power_on();
    for (Pit8254& t : timers) t.power_on(sched.now());
    // The boot firmware leaves counter 0 running as a square wave of the full range, in the
    // low half of its period with the next rise one tick away; NUVEK writes the tick's count
    // into it (no control word: that would take the output high at once), which takes over
    // at that rise. So IRQ0 is low from power-on and its first rising edge comes one tick
    // after it, as a tick that starts with the board would have it.
    timer.leave_running(0, 0, tick_count(config.time));
    controllers.reset();
    for (SerialPort& p : serial) p.uart.reset();
    ports.reset();
    cpu.reset_debug_registers();
    nuvek.boot();
    if (program.format == ProgramFile::Format::Exe) nuvek.load_exe(exe, program.dos_name);
    else nuvek.load(program.bytes, program.dos_name);
    guard_runaway();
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
