// Where the board's parts sit and which interrupt inputs they drive: the rows of the board's
// tables (board.cpp), one row a part. The board is made from them, and whatever must name a
// unit by its ports or its line (the checks, the views) reads them here rather than keeping a
// copy of its own.
#pragma once
#include <cstdint>
#include <vector>

#include "devices/pic8259.h"

namespace exboard {

struct InterruptControllerRow {
    const char* name;
    Pic8259::Role role;
    std::uint16_t base;       // its two I/O ports from here, in the DOS-compatible map
    std::uint16_t expanded;   // and the same two in the expanded I/O space
};

struct SerialPortRow {
    const char* name;     // as the Intel386 EX names its serial units ("SIO0")
    std::uint16_t base;   // the first of the UART's eight I/O ports, in the DOS-compatible map
    std::uint16_t expanded_base;   // and the same eight in the chip's expanded I/O space
    int irq;              // the PIC input its interrupt line drives
};

struct TimerRow {
    const char* name;
    std::uint16_t base, expanded;   // its four I/O ports
    int irq[3];                     // the input (0-15, 8 on the slave's IR0) each output drives
};

// The board's tables, whole. Interrupt inputs are numbered 0-7 for the master's IR0-IR7 and
// 8-15 for the slave's.
struct BoardWiring {
    std::vector<InterruptControllerRow> controllers;   // the master first, then the slave
    std::vector<SerialPortRow> serial_ports;           // port n is row n
    std::vector<TimerRow> timers;
    int cascade_irq;                                   // the master's input the slave drives
};

}  // namespace exboard
