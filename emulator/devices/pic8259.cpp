#include "devices/pic8259.h"
#include "machine/hex.h"

#include <cstdio>
#include <stdexcept>
#include <string>

namespace exboard {

namespace {
// Kinds of unmodelled command, each reported once.
constexpr unsigned UNMODELLED_ROTATION = 0x1, UNMODELLED_MCS80 = 0x2, UNMODELLED_SFNM = 0x4;

int lowest_set_bit(std::uint8_t bits) {
    for (int i = 0; i < 8; ++i)
        if (bits & (1u << i)) return i;
    return -1;
}
}  // namespace

void Pic8259::reset() {
    irr_ = 0;
    isr_ = 0;
    imr_ = 0xFF;
    vector_base_ = role_ == Role::Slave ? 0x70 : 0x08;
    icw3_ = role_ == Role::Master ? 0x04 : role_ == Role::Slave ? 0x02 : 0;
    read_isr_ = false;
    init_step_ = 0;
    icw4_needed_ = false;
    single_ = role_ == Role::Single;
    auto_eoi_ = false;
    level_triggered_ = false;
    special_mask_ = false;
    poll_ = false;
    // line_levels_ is the wires' present level, not a register: it survives a reset, so an
    // input already high must fall and rise again before it requests (the edge sense rule).
    update_irq();
}

int Pic8259::highest_request() const { return lowest_set_bit(irr_ & static_cast<std::uint8_t>(~imr_)); }

int Pic8259::highest_in_service() const {
    // In special mask mode a masked level in service no longer holds back the others.
    std::uint8_t blocking = special_mask_ ? static_cast<std::uint8_t>(isr_ & ~imr_) : isr_;
    return lowest_set_bit(blocking);
}

int Pic8259::deliverable_irq() const {
    int request = highest_request();
    if (request < 0) return -1;
    int in_service = highest_in_service();
    if (in_service >= 0 && in_service <= request) return -1;
    return request;
}

bool Pic8259::interrupt_pending() const { return deliverable_irq() >= 0; }

void Pic8259::set_irq(int irq, bool level) {
    if (irq < 0 || irq > 7)
        throw std::out_of_range("Pic8259::set_irq: input " + std::to_string(irq) + " is not one of IR0-IR7");
    const std::uint8_t mask = static_cast<std::uint8_t>(1u << irq);
    if (level_triggered_) {
        if (level) irr_ |= mask; else irr_ &= static_cast<std::uint8_t>(~mask);
    } else if (level && !(line_levels_ & mask)) {
        irr_ |= mask;   // a falling edge leaves a latched request alone
    }
    if (level) line_levels_ |= mask; else line_levels_ &= static_cast<std::uint8_t>(~mask);
    update_irq();
}

std::uint8_t Pic8259::acknowledge() {
    int irq = deliverable_irq();
    if (irq < 0) return static_cast<std::uint8_t>(vector_base_ + SPURIOUS_IRQ);
    const std::uint8_t mask = static_cast<std::uint8_t>(1u << irq);
    // A level-triggered request stays in IRR for as long as its input is high.
    if (!level_triggered_) irr_ &= static_cast<std::uint8_t>(~mask);
    if (!auto_eoi_) isr_ |= mask;
    update_irq();
    return static_cast<std::uint8_t>(vector_base_ + irq);
}

std::uint8_t Pic8259::read(std::uint16_t offset) {
    std::uint8_t value;
    if ((offset & 1) == 0) {
        if (poll_) {
            // The read after a poll command is the acknowledge: it puts the request in
            // service and returns 0x80 | level, or 0 when nothing requests.
            poll_ = false;
            int irq = deliverable_irq();
            if (irq >= 0) {
                acknowledge();
                value = static_cast<std::uint8_t>(POLL_INTERRUPT | irq);
            } else {
                value = 0x00;
            }
        } else {
            value = read_isr_ ? isr_ : irr_;
        }
    } else {
        value = imr_;
    }
    update_irq();
    return value;
}

void Pic8259::write(std::uint16_t offset, std::uint8_t value, Origin) {
    if ((offset & 1) == 0) {
        if (value & ICW1_INIT) begin_init(value);
        else if (value & OCW3_SELECT) command(value);
        else end_of_interrupt(value);
    } else if (init_step_ != 0) {
        init_word(value);
    } else {
        imr_ = value;   // OCW1
    }
    update_irq();
}

void Pic8259::begin_init(std::uint8_t icw1) {
    // ICW1 clears the mask, the special mask mode and the read selection. IRR and ISR are
    // cleared too (the datasheet leaves them open; QEMU and PC practice clear them).
    imr_ = 0;
    isr_ = 0;
    read_isr_ = false;
    special_mask_ = false;
    poll_ = false;
    auto_eoi_ = false;
    level_triggered_ = (icw1 & ICW1_LTIM) != 0;
    single_ = (icw1 & ICW1_SNGL) != 0;
    icw4_needed_ = (icw1 & ICW1_IC4) != 0;
    irr_ = level_triggered_ ? line_levels_ : 0;
    init_step_ = 2;
    if (!icw4_needed_)
        unmodelled(UNMODELLED_MCS80, "8259A: ICW1 without ICW4 selects MCS-80/85 mode, which is not modelled; "
                                     "interrupts are still vectored in 8086 mode");
}

void Pic8259::init_word(std::uint8_t value) {
    switch (init_step_) {
    case 2:   // ICW2: the vector base; its low three bits come from the level in 8086 mode
        vector_base_ = static_cast<std::uint8_t>(value & ICW2_VECTOR_MASK);
        init_step_ = !single_ ? 3 : icw4_needed_ ? 4 : 0;
        break;
    case 3:   // ICW3: cascade wiring (the master's inputs with a slave, or the slave's ID)
        icw3_ = value;
        init_step_ = icw4_needed_ ? 4 : 0;
        break;
    case 4:   // ICW4: automatic EOI is carried out; buffered mode and master/slave select
              // change nothing here (the board's wiring fixes which controller is which), and
              // special fully nested mode is not modelled.
        auto_eoi_ = (value & ICW4_AEOI) != 0;
        if (!(value & ICW4_UPM))
            unmodelled(UNMODELLED_MCS80, "8259A: ICW4 selects MCS-80/85 mode, which is not modelled; "
                                         "interrupts are still vectored in 8086 mode");
        if (value & ICW4_SFNM)
            unmodelled(UNMODELLED_SFNM, "8259A: special fully nested mode (ICW4 bit 4) is not modelled; "
                                        "a slave's request waits while its master input is in service");
        init_step_ = 0;
        break;
    default:
        init_step_ = 0;
        break;
    }
}

void Pic8259::end_of_interrupt(std::uint8_t ocw2) {
    const bool rotate = (ocw2 & OCW2_R) != 0, specific = (ocw2 & OCW2_SL) != 0, eoi = (ocw2 & OCW2_EOI) != 0;
    if (eoi && on_eoi_command) on_eoi_command(Eoi{specific, specific ? (ocw2 & OCW2_LEVEL) : lowest_set_bit(isr_), isr_});
    if (eoi) {
        const int level = specific ? ocw2 & OCW2_LEVEL : lowest_set_bit(isr_);
        const bool in_service = level >= 0 && (isr_ & (1u << level)) != 0;
        if (in_service) isr_ &= static_cast<std::uint8_t>(~(1u << level));
        if (on_eoi) on_eoi(in_service ? level : -1, ocw2);
    }
    // Priority stays fixed with IR0 highest: the rotate and set-priority commands do their
    // end of interrupt (above) but not their rotation. "Rotate in AEOI mode, clear" (0x00)
    // and the no-op (0x40) need nothing.
    if (rotate)
        unmodelled(UNMODELLED_ROTATION, "8259A: priority rotation (OCW2 " + hex(ocw2, 2) +
                                            "h) is not modelled; priority stays fixed with IR0 highest");
}

void Pic8259::command(std::uint8_t ocw3) {
    if (ocw3 & OCW3_POLL) poll_ = true;
    if (ocw3 & OCW3_RR) read_isr_ = (ocw3 & OCW3_RIS) != 0;
    if (ocw3 & OCW3_ESMM) special_mask_ = (ocw3 & OCW3_SMM) != 0;
}

void Pic8259::unmodelled(unsigned kind, const std::string& what) {
    if (unmodelled_reported_ & kind) return;
    unmodelled_reported_ |= kind;
    if (on_unmodelled) on_unmodelled(what);
}

void Pic8259::update_irq() {
    bool level = interrupt_pending();
    if (level == int_level_) return;
    int_level_ = level;
    if (on_int_change) on_int_change(level);
}

}  // namespace exboard
