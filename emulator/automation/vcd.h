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
//   sio1_rxd, sio1_txd, sio1_rx_byte, sio1_tx_byte, sio1_dr, sio1_thre, irq3
//                 the same of the second serial port, SIO1, when it is in use (the program
//                 touches its ports or a frame comes on its line) or asked for (show_sio1)
// With a second board on a cable (add_board), its signals follow in a scope of their own
// inside the board's, b2: b2.led, b2.txd, b2.sio1_txd and so on, named as the first board's.
// Timescale 1 ns; a virtual time t is written as floor(t * 10^9 / cpu_ips), integers only.
// The line events arrive when a frame has ended and carry its start, so changes are kept
// until no event still to come can be earlier (settle), and written then, in time order, to a
// scratch file: the file's head, which names the IRQ lines that moved, is written at the end
// of the run, and the rest after it.
#pragma once
#include <cstdint>
#include <cstdio>
#include <ostream>
#include <string>
#include <vector>

#include "machine/probe.h"

namespace exboard {

struct VcdInitial {
    bool led = false;
    std::uint8_t lsr = 0x60;   // the UART's line status when recording begins
    // A recording that begins in the middle of a run (from a saved state) begins with the
    // interrupt lines as they stand and the CPU's IF, once the board has shown it.
    std::uint8_t irq_levels = 0;
    int cpu_if = -1;           // -1: not known yet
    // SIO1's: its line status then, and its two sets of eight ports (0: none).
    std::uint8_t sio1_lsr = 0x60;
    std::uint16_t sio1_base = 0, sio1_expanded_base = 0;
};

class VcdWriter {
public:
    explicit VcdWriter(const TimeConfig& time, VcdInitial initial = {}, vtime start = 0);
    ~VcdWriter();
    VcdWriter(const VcdWriter&) = delete;
    VcdWriter& operator=(const VcdWriter&) = delete;
    // `board` 0 is the first board's, 1 the second's (once add_board has made room for it).
    void add(const ProbeEvent& event, unsigned board = 0);
    // Makes room for a second board's signals, as they stand at `initial`; before any add().
    void add_board(VcdInitial initial);
    // No change still to come lies before `settled` (Board::line_settled_before): those before
    // it are written out and no longer kept.
    void settle(vtime settled);
    std::size_t buffered() const { return changes_.size(); }
    // Worth settling: KEPT changes are kept, or twice those that could not go last time (a
    // slow frame on the line holds back every change after its start).
    static constexpr std::size_t KEPT = 4096;
    bool wants_settling() const { return changes_.size() >= settle_at_; }
    // The whole file: header, the values at the start, every change in time order, and a
    // last time stamp at `end` so that viewers show the run's full length. Fails `out` when
    // the changes written out before could not be kept.
    void write(std::ostream& out, vtime end) const;
    std::uint64_t to_ns(vtime t) const;
    // Leaves the 8-bit rx_byte and tx_byte out: sigrok-cli and PulseView read no samples from a
    // file with multi-bit signals.
    void leave_out_buses() { buses_ = false; }
    // Draws SIO1's wires whether or not the run uses it.
    void show_sio1() { units_[0].sio1 = true; }

private:
    enum Signal : int { LED, RXD, TXD, RX_BYTE, TX_BYTE, CPU_IF, UART_DR, UART_THRE, IRQ_BASE };
    static constexpr int IRQ_LINES = 16;
    // SIO1's come after the IRQ lines: a file without them is as it was before there were any.
    enum Sio1Signal : int {
        SIO1_RXD = IRQ_BASE + IRQ_LINES, SIO1_TXD, SIO1_RX_BYTE, SIO1_TX_BYTE, SIO1_DR, SIO1_THRE, SIGNALS
    };
    // Signal numbers are each board's own plus SIGNALS for the second board.
    static bool is_bus(int signal) {
        signal %= SIGNALS;
        return signal == RX_BYTE || signal == TX_BYTE || signal == SIO1_RX_BYTE || signal == SIO1_TX_BYTE;
    }
    // What is kept of each board.
    struct Unit {
        VcdInitial initial;
        bool irq_seen[IRQ_LINES] = {};
        bool sio1 = false;   // SIO1's wires are drawn (see above)
    };
    static bool sio1_port(const Unit& unit, std::uint16_t port);
    std::vector<std::pair<int, std::string>> unit_vars(unsigned board) const;
    void add_unit(VcdInitial initial);
    static constexpr std::uint32_t UNKNOWN = 0xFFFFFFFFu;
    struct Change {
        std::uint64_t ns;
        int signal;
        std::uint32_t value;   // UNKNOWN for x
    };
    void change(vtime when, int signal, std::uint32_t value) { changes_.push_back({to_ns(when), signal, value}); }
    void change_ns(std::uint64_t ns, int signal, std::uint32_t value) { changes_.push_back({ns, signal, value}); }
    void frame(int line, int byte_signal, const ProbeEvent& e);
    std::vector<std::uint32_t> initial_values() const;
    // A change as the file has it (nothing when it changes nothing), after those before it.
    void body_line(std::string& out, const Change& c, std::vector<std::uint32_t>& now, std::uint64_t& stamp) const;

    TimeConfig time_;
    std::vector<Unit> units_;              // the first board's, then the second's
    vtime start_;
    std::vector<Change> changes_;          // not yet written out
    std::FILE* body_ = nullptr;            // the changes written out, in order
    bool body_failed_ = false;
    std::vector<std::uint32_t> now_;       // the values after the changes written out
    std::uint64_t stamp_ = 0;              // the last time stamp written out
    std::size_t settle_at_ = KEPT;
    bool buses_ = true;
};

}  // namespace exboard
