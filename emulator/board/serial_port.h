// One serial port of the board: a 16450 UART, the line from it to whoever is at the other
// end, and where the board wires it (its I/O base and the PIC input its interrupt drives).
// The board makes one for each row of its table of serial ports; port n is row n.
#pragma once
#include <cstdint>
#include <functional>

#include "board/wiring.h"
#include "devices/uart16450.h"
#include "machine/irq_line.h"
#include "machine/probe.h"
#include "machine/scheduler.h"
#include "machine/serial_line.h"
#include "machine/vtime.h"

namespace exboard {

struct SerialPort {
    // `irq` is the PIC input the UART drives; `report` is told what the line delivers.
    SerialPort(unsigned number, const SerialPortRow& row, Scheduler& sched, const TimeConfig& time, IrqLine irq,
               ProbeSink report)
        : number(number),
          row(row),
          report(std::move(report)),
          uart(sched, time, std::move(irq)),
          line(
              sched, [this] { return uart.frame_time(); },
              [this, &sched](std::uint8_t byte, vtime start) {
                  this->report(ProbeEvent::line_rx(sched.now(), this->number, byte, start));
                  if (on_receive) on_receive(byte);
                  uart.rx_frame_complete(byte);
              },
              [this, &sched](vtime start, vtime end) {
                  this->report(ProbeEvent::line_break(sched.now(), this->number, start, end));
                  uart.rx_break();
              }) {}
    SerialPort(const SerialPort&) = delete;
    SerialPort& operator=(const SerialPort&) = delete;

    const unsigned number;
    const SerialPortRow row;
    ProbeSink report;
    // Told of each byte the line delivers, as the UART receives it.
    std::function<void(std::uint8_t byte)> on_receive;
    Uart16450 uart;
    SerialLine line;
};

}  // namespace exboard
