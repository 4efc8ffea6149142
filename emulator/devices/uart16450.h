// National 8250/16450 UART (no FIFO) at 0x3F8, with frame timing in virtual time.
//
// Receive: a byte arrives from the line with rx_frame_complete() when its stop bit has been
// sampled. If the previous byte is still waiting in RBR it is overwritten and LSR.OE is set.
// Transmit: THR feeds the shift register; a byte takes one frame time on the wire and is
// handed to the line (on_transmit) when its stop bit has gone out.
// The interrupt output drives IRQ4 directly: this board has no OUT2 gate.
#pragma once
#include <cstdint>
#include <functional>

#include "devices/irq_line.h"
#include "machine/io_bus.h"
#include "machine/scheduler.h"

namespace exboard {

class Uart16450 : public IoDevice {
public:
    Uart16450(Scheduler& scheduler, const TimeConfig& time, IrqLine irq);
    void reset();

    std::uint8_t read(std::uint16_t offset) override;
    void write(std::uint16_t offset, std::uint8_t value, Origin origin) override;

    // Line side. A whole frame has been received.
    void rx_frame_complete(std::uint8_t byte);
    // A whole frame has left the transmitter, carrying the origin of the THR write.
    std::function<void(std::uint8_t byte, Origin origin)> on_transmit;

    // The present divisor latch and the frame time it gives (start, 8 data, stop).
    std::uint16_t divisor() const { return static_cast<std::uint16_t>(dll_ | (dlm_ << 8)); }
    vtime frame_time() const;

    // Register views for tests and the status line (no side effects).
    std::uint8_t ier() const { return ier_; }
    std::uint8_t lcr() const { return lcr_; }
    std::uint8_t lsr() const { return lsr_; }
    std::uint8_t mcr() const { return mcr_; }
    bool irq_level() const { return irq_level_; }
    std::uint32_t overrun_count() const { return overruns_; }
    bool transmitter_busy() const { return tsr_full_; }

    // Register offsets.
    static constexpr std::uint16_t RBR = 0, THR = 0, DLL = 0, IER = 1, DLM = 1, IIR = 2, FCR = 2,
                                   LCR = 3, MCR = 4, LSR = 5, MSR = 6, SCR = 7;
    // Bits.
    static constexpr std::uint8_t IER_RDA = 0x01, IER_THRE = 0x02, IER_RLS = 0x04, IER_MS = 0x08;
    static constexpr std::uint8_t IIR_NO_INT = 0x01, IIR_RLS = 0x06, IIR_RDA = 0x04, IIR_THRE = 0x02, IIR_MS = 0x00;
    static constexpr std::uint8_t LCR_DLAB = 0x80;
    static constexpr std::uint8_t LSR_DR = 0x01, LSR_OE = 0x02, LSR_PE = 0x04, LSR_FE = 0x08, LSR_BI = 0x10,
                                  LSR_THRE = 0x20, LSR_TEMT = 0x40;
    static constexpr std::uint8_t MCR_LOOP = 0x10;

private:
    void start_transmit();   // moves THR into the shift register and times its frame
    void transmit_done();
    void update_irq();

    Scheduler& sched_;
    const TimeConfig& time_;
    IrqLine irq_;

    std::uint8_t rbr_ = 0, thr_ = 0, ier_ = 0, lcr_ = 0, mcr_ = 0, lsr_ = 0, msr_ = 0, scr_ = 0;
    std::uint8_t dll_ = 0, dlm_ = 0;
    // Hidden state: the byte in the transmit shift register and who wrote it.
    std::uint8_t tsr_ = 0;
    Origin tsr_origin_ = Origin::Program, thr_origin_ = Origin::Program;
    bool tsr_full_ = false;
    // Hidden state: the THRE interrupt is pending until IIR is read or THR written (8250 rule).
    bool thre_pending_ = false;
    bool irq_level_ = false;
    Scheduler::EventId tx_event_ = 0;
    std::uint32_t overruns_ = 0;
};

}  // namespace exboard
