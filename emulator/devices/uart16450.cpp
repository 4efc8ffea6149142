#include "devices/uart16450.h"

#include <utility>

namespace exboard {

Uart16450::Uart16450(Scheduler& scheduler, const TimeConfig& time, IrqLine irq)
    : sched_(scheduler),
      time_(time),
      irq_(std::move(irq)),
      tx_done_kind_(sched_.add_handler([this](std::uint64_t) { transmit_done(); })) {
    reset();
}

Uart16450::~Uart16450() { sched_.remove_handler(tx_done_kind_); }

void Uart16450::reset() {
    sched_.cancel(tx_event_);
    tx_event_ = 0;
    rbr_ = 0;
    thr_ = 0;
    ier_ = 0;
    lcr_ = 0;
    mcr_ = 0;
    lsr_ = LSR_THRE | LSR_TEMT;
    msr_ = MSR_LINE_INPUTS;
    scr_ = 0;
    dll_ = 12;
    dlm_ = 0;
    tsr_ = 0;
    tsr_full_ = false;
    tsr_origin_ = thr_origin_ = Origin::Program;
    thre_pending_ = false;
    tx_start_ = sched_.now();
    overruns_ = 0;
    update_irq();
}

vtime Uart16450::frame_time() const { return time_.frame_time(divisor()); }

std::uint8_t Uart16450::read(std::uint16_t offset) {
    std::uint8_t value = 0;
    switch (offset & 7) {
    case RBR:
        if (lcr_ & LCR_DLAB) {
            value = dll_;
        } else {
            value = rbr_;
            if (!(lsr_ & LSR_DR) && on_slip) on_slip(Slip::ReadEmpty);
            lsr_ &= static_cast<std::uint8_t>(~LSR_DR);   // the byte has been taken
        }
        break;
    case IER:
        value = (lcr_ & LCR_DLAB) ? dlm_ : ier_;
        break;
    case IIR:
        value = interrupt_identification();
        // Reading IIR while it names THR empty is what acknowledges that interrupt.
        if (value == IIR_THRE) thre_pending_ = false;
        break;
    case LCR:
        value = lcr_;
        break;
    case MCR:
        value = mcr_;
        break;
    case LSR:
        value = lsr_;
        lsr_ &= static_cast<std::uint8_t>(~LSR_ERRORS);   // error bits clear once reported
        break;
    case MSR:
        value = msr_;
        msr_ &= static_cast<std::uint8_t>(~MSR_DELTAS);   // change bits clear once reported
        break;
    case SCR:
        value = scr_;
        break;
    }
    update_irq();
    return value;
}

void Uart16450::write(std::uint16_t offset, std::uint8_t value, Origin origin) {
    switch (offset & 7) {
    case THR:
        if (lcr_ & LCR_DLAB) {
            dll_ = value;   // a frame on the wire keeps the time it started with
        } else {
            // A byte written while THR is still full replaces the waiting one.
            if (!(lsr_ & LSR_THRE) && on_slip) on_slip(Slip::WriteFull);
            thr_ = value;
            thr_origin_ = origin;
            lsr_ &= static_cast<std::uint8_t>(~LSR_THRE);
            thre_pending_ = false;
            if (!tsr_full_) start_transmit();
        }
        break;
    case IER:
        if (lcr_ & LCR_DLAB) {
            dlm_ = value;
        } else {
            std::uint8_t enabled = static_cast<std::uint8_t>(value & IER_MASK & ~ier_);
            ier_ = value & IER_MASK;
            // Enabling the THRE interrupt while THR is empty raises it at once: drivers
            // count on this to start a transmission from the interrupt handler.
            if ((enabled & IER_THRE) && (lsr_ & LSR_THRE)) thre_pending_ = true;
        }
        break;
    case FCR:
        break;   // no FIFO on the 16450: the write goes nowhere and IIR bits 6-7 stay 0
    case LCR:
        lcr_ = value;
        break;
    case MCR:
        mcr_ = value & MCR_MASK;
        update_modem_status();
        break;
    case LSR:
    case MSR:
        break;   // status registers; writing them is for factory test only
    case SCR:
        scr_ = value;
        break;
    }
    update_irq();
}

void Uart16450::rx_frame_complete(std::uint8_t byte) {
    if (mcr_ & MCR_LOOP) return;   // the receiver is cut off from the line in loopback
    receive(byte, 0);
}

void Uart16450::rx_bad_frame(std::uint8_t byte, std::uint8_t errors) {
    if (mcr_ & MCR_LOOP) return;
    receive(byte, errors & (LSR_PE | LSR_FE));
}

void Uart16450::rx_break() {
    if (mcr_ & MCR_LOOP) return;
    receive(0x00, LSR_BI);
}

void Uart16450::receive(std::uint8_t byte, std::uint8_t errors) {
    if (lsr_ & LSR_DR) {
        lsr_ |= LSR_OE;
        ++overruns_;
        if (on_slip) on_slip(Slip::Overrun);
    }
    rbr_ = byte;
    lsr_ |= static_cast<std::uint8_t>(LSR_DR | errors);
    update_irq();
}

void Uart16450::start_transmit() {
    tsr_ = thr_;
    tsr_origin_ = thr_origin_;
    tsr_full_ = true;
    lsr_ |= LSR_THRE;
    lsr_ &= static_cast<std::uint8_t>(~LSR_TEMT);
    thre_pending_ = true;
    tx_start_ = sched_.now();
    const vtime frame = frame_time();
    tx_event_ = sched_.schedule_in(frame, tx_done_kind_);
    if (!(mcr_ & MCR_LOOP) && on_transmit_start) on_transmit_start(tsr_, tx_start_, tx_start_ + frame);
}

void Uart16450::transmit_done() {
    tx_event_ = 0;
    const std::uint8_t byte = tsr_;
    const Origin origin = tsr_origin_;
    tsr_full_ = false;
    // The line hears of the finished frame before the next one starts, so that
    // last_tx_start() still gives this frame's start while on_transmit runs.
    if (mcr_ & MCR_LOOP) receive(byte, 0);
    else if (on_transmit) on_transmit(byte, origin);
    if (!(lsr_ & LSR_THRE)) start_transmit();   // the waiting byte follows without a gap
    else lsr_ |= LSR_TEMT;
    update_irq();
}

std::uint8_t Uart16450::modem_inputs() const {
    if (!(mcr_ & MCR_LOOP)) return MSR_LINE_INPUTS;
    // Loopback wires the modem outputs back to the inputs: RTS->CTS, DTR->DSR, OUT1->RI,
    // OUT2->DCD.
    std::uint8_t in = 0;
    if (mcr_ & MCR_RTS) in |= MSR_CTS;
    if (mcr_ & MCR_DTR) in |= MSR_DSR;
    if (mcr_ & MCR_OUT1) in |= MSR_RI;
    if (mcr_ & MCR_OUT2) in |= MSR_DCD;
    return in;
}

void Uart16450::update_modem_status() {
    const std::uint8_t before = msr_ & MSR_INPUTS, now = modem_inputs();
    const std::uint8_t changed = before ^ now;
    std::uint8_t deltas = msr_ & MSR_DELTAS;
    if (changed & MSR_CTS) deltas |= MSR_DCTS;
    if (changed & MSR_DSR) deltas |= MSR_DDSR;
    if ((before & MSR_RI) && !(now & MSR_RI)) deltas |= MSR_TERI;   // trailing edge only
    if (changed & MSR_DCD) deltas |= MSR_DDCD;
    msr_ = static_cast<std::uint8_t>(now | deltas);
}

std::uint8_t Uart16450::interrupt_identification() const {
    if ((ier_ & IER_RLS) && (lsr_ & LSR_ERRORS)) return IIR_RLS;
    if ((ier_ & IER_RDA) && (lsr_ & LSR_DR)) return IIR_RDA;
    if ((ier_ & IER_THRE) && thre_pending_) return IIR_THRE;
    if ((ier_ & IER_MS) && (msr_ & MSR_DELTAS)) return IIR_MS;
    return IIR_NO_INT;
}

void Uart16450::update_irq() {
    const bool level = interrupt_identification() != IIR_NO_INT;
    const std::uint8_t status = lsr_ & (LSR_DR | LSR_THRE);
    if (level != irq_level_) {
        irq_level_ = level;
        if (irq_) irq_(level);
    }
    if (status != status_reported_) {
        status_reported_ = status;
        if (on_status_change) on_status_change(lsr_);
    }
}

}  // namespace exboard
