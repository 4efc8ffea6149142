// National 8250/16450 UART (no FIFO) at 0x3F8, with frame timing in virtual time.
//
// Receive: a byte arrives from the line with rx_frame_complete() when its stop bit has been
// sampled. If the previous byte is still waiting in RBR it is overwritten and LSR.OE is set.
// Transmit: THR feeds the shift register; a byte takes one frame time on the wire and is
// handed to the line (on_transmit) when its stop bit has gone out.
// The interrupt output drives IRQ4 directly: this board has no OUT2 gate.
//
// Where the model departs from the part on purpose:
// - Every frame is 10 bits long (start, 8 data, stop) whatever LCR says; LCR's word length,
//   parity, stop bits and break are stored and read back but do not change the bytes or the
//   timing. The line carries whole bytes.
// - The modem inputs come from a terminal that is always there: MSR reads 0xB0 (CTS, DSR and
//   DCD asserted, RI not) outside loopback.
// - A THR byte moves into an empty shift register at once, not a fraction of a bit later.
#pragma once
#include <cstdint>
#include <functional>

#include "machine/irq_line.h"
#include "machine/io_bus.h"
#include "machine/scheduler.h"

namespace exboard {

// The UART's registers and hidden state, as a value.
struct Uart16450State {
    std::uint8_t rbr_ = 0, thr_ = 0, ier_ = 0, lcr_ = 0, mcr_ = 0, lsr_ = 0, msr_ = 0, scr_ = 0;
    std::uint8_t dll_ = 0, dlm_ = 0;
    // Hidden state: the byte in the transmit shift register and who wrote it.
    std::uint8_t tsr_ = 0;
    Origin tsr_origin_ = Origin::Program, thr_origin_ = Origin::Program;
    bool tsr_full_ = false;
    // Hidden state: the THRE interrupt is pending until IIR is read or THR written (8250 rule).
    bool thre_pending_ = false;
    bool irq_level_ = false;
    // Hidden state: the DR/THRE bits last reported to on_status_change.
    std::uint8_t status_reported_ = 0;
    Scheduler::EventId tx_event_ = 0;   // the frame on the wire, in the scheduler's queue
    vtime tx_start_ = 0;
    std::uint32_t overruns_ = 0;
};

class Uart16450 : public IoDevice, private Uart16450State {
public:
    // The scheduler must outlive the UART: a pending frame is cancelled on destruction.
    Uart16450(Scheduler& scheduler, const TimeConfig& time, IrqLine irq);
    ~Uart16450() override;
    Uart16450(const Uart16450&) = delete;
    Uart16450& operator=(const Uart16450&) = delete;
    // Master reset: IER 0, IIR 0x01, LCR 0, MCR 0, LSR 0x60, MSR 0xB0, a frame in flight
    // dropped. The divisor latch, which a master reset leaves undefined, is set to 12
    // (9600 bit/s, as a PC BIOS leaves it); RBR, THR and SCR to 0.
    void reset();

    std::uint8_t read(std::uint16_t offset) override;
    void write(std::uint16_t offset, std::uint8_t value, Origin origin) override;

    // Line side. A whole frame has been received. In loopback the receiver hears only the
    // transmitter, so a frame from the line is lost.
    void rx_frame_complete(std::uint8_t byte);
    // A frame with a parity and/or framing error (errors: LSR_PE, LSR_FE).
    void rx_bad_frame(std::uint8_t byte, std::uint8_t errors);
    // The line held spacing for a whole frame: one 0x00 character with LSR_BI, as the 16450
    // loads it.
    void rx_break();
    // A whole frame has left the transmitter, carrying the origin of the THR write. Not
    // called in loopback, where the byte goes to the receiver instead.
    std::function<void(std::uint8_t byte, Origin origin)> on_transmit;
    // Called when the program's side misuses the buffers: RBR read with no byte in it (DR
    // clear), THR written while it still held a byte (THRE clear: that byte is lost), and a
    // received byte that overwrote one never read (an overrun).
    enum class Slip { ReadEmpty, WriteFull, Overrun };
    std::function<void(Slip slip)> on_slip;
    // A frame has started out on the line (not in loopback), to end at `end`: whoever is at
    // the far end of a cable knows a whole frame ahead when the byte will arrive.
    std::function<void(std::uint8_t byte, vtime start, vtime end)> on_transmit_start;
    // Called whenever LSR's DR or THRE bit changes, with the new LSR.
    std::function<void(std::uint8_t lsr)> on_status_change;

    // The present divisor latch and the frame time it gives (start, 8 data, stop).
    std::uint16_t divisor() const { return static_cast<std::uint16_t>(dll_ | (dlm_ << 8)); }
    vtime frame_time() const;
    // When the frame that completed last (or is on the wire now) began.
    vtime last_tx_start() const { return tx_start_; }

    // Register views for tests and the status line (no side effects).
    std::uint8_t ier() const { return ier_; }
    std::uint8_t iir() const { return interrupt_identification(); }
    std::uint8_t lcr() const { return lcr_; }
    std::uint8_t lsr() const { return lsr_; }
    std::uint8_t mcr() const { return mcr_; }
    std::uint8_t msr() const { return msr_; }
    std::uint8_t scr() const { return scr_; }
    bool irq_level() const { return irq_level_; }
    bool thre_pending() const { return thre_pending_; }
    std::uint32_t overrun_count() const { return overruns_; }
    bool transmitter_busy() const { return tsr_full_; }

    // Read out and put back. A state with a frame on the wire belongs with the scheduler's
    // state of the same moment, which holds the frame's end.
    using State = Uart16450State;
    State state() const { return *this; }
    void restore(const State& s) { static_cast<State&>(*this) = s; }

    // Register offsets.
    static constexpr std::uint16_t RBR = 0, THR = 0, DLL = 0, IER = 1, DLM = 1, IIR = 2, FCR = 2,
                                   LCR = 3, MCR = 4, LSR = 5, MSR = 6, SCR = 7;
    // Bits.
    static constexpr std::uint8_t IER_RDA = 0x01, IER_THRE = 0x02, IER_RLS = 0x04, IER_MS = 0x08, IER_MASK = 0x0F;
    static constexpr std::uint8_t IIR_NO_INT = 0x01, IIR_RLS = 0x06, IIR_RDA = 0x04, IIR_THRE = 0x02, IIR_MS = 0x00;
    static constexpr std::uint8_t LCR_DLAB = 0x80;
    static constexpr std::uint8_t LSR_DR = 0x01, LSR_OE = 0x02, LSR_PE = 0x04, LSR_FE = 0x08, LSR_BI = 0x10,
                                  LSR_THRE = 0x20, LSR_TEMT = 0x40;
    static constexpr std::uint8_t LSR_ERRORS = LSR_OE | LSR_PE | LSR_FE | LSR_BI;
    static constexpr std::uint8_t MCR_DTR = 0x01, MCR_RTS = 0x02, MCR_OUT1 = 0x04, MCR_OUT2 = 0x08,
                                  MCR_LOOP = 0x10, MCR_MASK = 0x1F;
    static constexpr std::uint8_t MSR_DCTS = 0x01, MSR_DDSR = 0x02, MSR_TERI = 0x04, MSR_DDCD = 0x08,
                                  MSR_CTS = 0x10, MSR_DSR = 0x20, MSR_RI = 0x40, MSR_DCD = 0x80,
                                  MSR_DELTAS = 0x0F, MSR_INPUTS = 0xF0;
    // What the attached terminal presents on the modem inputs.
    static constexpr std::uint8_t MSR_LINE_INPUTS = MSR_CTS | MSR_DSR | MSR_DCD;

private:
    void receive(std::uint8_t byte, std::uint8_t errors);   // the receiver's side of a frame
    void start_transmit();   // moves THR into the shift register and times its frame
    void transmit_done();
    std::uint8_t modem_inputs() const;
    void update_modem_status();
    std::uint8_t interrupt_identification() const;
    void update_irq();

    Scheduler& sched_;
    const TimeConfig& time_;
    IrqLine irq_;
    Scheduler::Kind tx_done_kind_;
};

}  // namespace exboard
