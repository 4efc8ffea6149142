// The trace: one line per probe event, in the order the board reported them, each stamped
// with virtual time in instructions and in seconds:
//
//        1234567    0.246913400 io     out port=0xF872 size=1 value=0xFF
//        1300000    0.260000000 irq    vector=0x0C irq=4 from=0F00:0345 <delay_ticks+0x9> handler=0F00:0456 <sio_rx_isr>
//        1300050    0.260010000 irq    eoi irq=4 ocw2=0x20
//        1300100    0.260020000 dos    ah=0x40 write from=0F00:0123 <dos_write+0x7>
//        1300200    0.260040000 vector vector=0x1C handler=0F00:0500 <tick_hook>
//        1300300    0.260060000 led    on
//        1300400    0.260080000 uart   rx 0x61 'a' start=1294760
//        1300500    0.260100000 uart   tx 0x41 'A' by=console start=1294860
//        1301000    0.260200000 uart   break start=1295360 end=2545360
//        1300600    0.260120000 signal irq4 1         (also: if 0, lsr=0x60 dr=0 thre=1)
//
// Kinds, for --trace-filter: io, irq (interrupts delivered, hardware or INT n into guest code,
// and each end of interrupt with the level it ended),
// dos (INT 21h / INT 20h calls), vector (vector table changes), led, uart (line bytes each
// way, and the terminal's breaks: written once the UART has seen one, with when the line went
// to space and when it goes back to mark), signal (request lines, the CPU's IF, the UART's
// DR/THRE bits: the waveform's inputs), check (the checks' reports of the program's mistakes);
// "all" is every kind. Without a filter every kind but signal is written.
//
// With a second board on a cable, its lines come in the same trace, their kind prefixed with
// b2. (b2.uart, b2.io ...); each board's lines are in the order they happened, the two boards'
// interleaved as they ran, a slice of one and then the other:
//
//        1300500    0.260100000 b2.uart tx 0x41 'A' by=program start=1294860 sio=1
#pragma once
#include <cstdint>
#include <functional>
#include <ostream>
#include <stdexcept>
#include <string>

#include "board/board.h"
#include "checks/checks.h"
#include "machine/probe.h"

namespace exboard {

class TraceFilter {
public:
    // Every kind but signal.
    TraceFilter();
    // "io,led", "all", ... Throws std::invalid_argument naming an unknown kind.
    static TraceFilter parse(const std::string& list);
    bool accepts(ProbeKind kind) const;
    bool accepts_checks() const;
    unsigned mask() const { return mask_; }

private:
    explicit TraceFilter(unsigned mask) : mask_(mask) {}
    unsigned mask_;
};

// The trace kind a probe event belongs to: "io", "irq", ...
const char* trace_kind_name(ProbeKind kind);

struct TraceContext {
    TimeConfig time;
    // The program's symbol at an address, "name+0x12", or "" when none is known. May be empty.
    std::function<std::string(FarPtr)> symbol;
    // The handler on an interrupt vector at the moment. May be empty.
    std::function<FarPtr(std::uint8_t)> vector_of;
    // Whose events these are: "" for the board's alone, "b2" for a second board's.
    std::string board;
};

// One line, without its newline.
std::string format_trace_line(const ProbeEvent& event, const TraceContext& context);
//       1300700    0.260140000 check  eoi-missing at 0800:0207 <isr+0x3> sio.cpp:42: the handler of IRQ4 ...
std::string format_check_line(const CheckReport& report, const TraceContext& context);

class TraceWriter {
public:
    // `limit`: the most bytes of lines written (0: no limit); at it the trace ends with a line
    // saying so, as a program polling a port writes a line an instruction or two.
    TraceWriter(std::ostream& out, TraceFilter filter, TraceContext context, std::uint64_t limit = 0)
        : out_(out), filter_(filter), context_(std::move(context)), limit_(limit) {}
    void write(const ProbeEvent& event);
    // An event of another board, told by its own context, within the same limit.
    void write(const ProbeEvent& event, const TraceContext& context);
    void write_check(const CheckReport& report);
    std::uint64_t lines() const { return lines_; }
    bool cut() const { return cut_; }

private:
    std::ostream& out_;
    TraceFilter filter_;
    TraceContext context_;
    std::uint64_t lines_ = 0;
    std::uint64_t limit_, bytes_ = 0;
    bool cut_ = false;
};

}  // namespace exboard
