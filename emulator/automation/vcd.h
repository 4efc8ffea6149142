// A VCD waveform of the board's signals, for GTKWave and the like:
//   led           the LED (1 lit)
//   rxd, txd      the serial line at bit level, terminal to board and board to terminal:
//                 idle high, start bit low, 8 data bits LSB first, stop bit high
//                 (rxd: low all through a break from the terminal)
//   rx_byte, tx_byte   the byte of the frame on each line (set at its start bit); left out
//                 with --vcd-no-buses, for sigrok-cli and PulseView
//   irq0, irq4    the interrupt request lines into the PIC (others appear if they move)
//   cpu_if        the CPU's interrupt flag, as seen between slices (x until first reported)
//   uart_dr, uart_thre  the UART's line status bits
// Timescale 1 ns; a virtual time t is written as floor(t * 10^9 / cpu_ips), integers only.
// The line events arrive when a frame has ended and carry its start, so changes are kept
// and the file is written, in time order, at the end of the run.
#pragma once
#include <cstdint>
#include <ostream>
#include <vector>

#include "machine/probe.h"

namespace exboard {

struct VcdInitial {
    bool led = false;
    std::uint8_t lsr = 0x60;   // the UART's line status when recording begins
};

class VcdWriter {
public:
    explicit VcdWriter(const TimeConfig& time, VcdInitial initial = {}, vtime start = 0);
    void add(const ProbeEvent& event);
    // The whole file: header, the values at the start, every change in time order, and a
    // last time stamp at `end` so that viewers show the run's full length.
    void write(std::ostream& out, vtime end) const;
    std::uint64_t to_ns(vtime t) const;
    // Leaves the 8-bit rx_byte and tx_byte out: sigrok-cli and PulseView read no samples from a
    // file with multi-bit signals.
    void leave_out_buses() { buses_ = false; }

private:
    enum Signal : int { LED, RXD, TXD, RX_BYTE, TX_BYTE, CPU_IF, UART_DR, UART_THRE, IRQ_BASE };
    static constexpr int IRQ_LINES = 16;
    static constexpr std::uint32_t UNKNOWN = 0xFFFFFFFFu;
    struct Change {
        std::uint64_t ns;
        int signal;
        std::uint32_t value;   // UNKNOWN for x
    };
    void change(vtime when, int signal, std::uint32_t value) { changes_.push_back({to_ns(when), signal, value}); }
    void change_ns(std::uint64_t ns, int signal, std::uint32_t value) { changes_.push_back({ns, signal, value}); }
    void frame(int line, int byte_signal, const ProbeEvent& e);

    TimeConfig time_;
    VcdInitial initial_;
    vtime start_;
    std::vector<Change> changes_;
    bool irq_seen_[IRQ_LINES] = {};
    bool buses_ = true;
};

}  // namespace exboard
