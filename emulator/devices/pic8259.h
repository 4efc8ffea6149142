// Intel 8259A programmable interrupt controller, as a PC uses it: edge-triggered, fixed
// priority with IR0 highest, non-specific EOI. The board has two, a master (vectors from 8) and
// a slave on the master's IR2 (vectors from 70h); devices/interrupt_controllers.h joins them.
#pragma once
#include <cstdint>
#include <functional>
#include <string>

#include "machine/irq_line.h"
#include "machine/io_bus.h"

namespace exboard {

// The controller's registers and hidden state, as a value.
struct Pic8259State {
    std::uint8_t irr_ = 0, isr_ = 0, imr_ = 0;
    std::uint8_t vector_base_ = 0x08;
    std::uint8_t icw3_ = 0;        // cascade wiring: the master's inputs with a slave, or the slave's ID
    bool read_isr_ = false;        // OCW3 chose ISR (true) or IRR (false) for reads of port 0x20
    // Hidden state: the last level seen on each input, to find rising edges.
    std::uint8_t line_levels_ = 0;
    // Hidden state: which initialisation word comes next (0 when not initialising).
    int init_step_ = 0;
    bool icw4_needed_ = false;
    bool single_ = true;           // ICW1 SNGL: no ICW3 in the sequence
    bool auto_eoi_ = false;        // ICW4 AEOI: acknowledge does not put the request in service
    bool level_triggered_ = false; // ICW1 LTIM: IRR follows the input level
    bool special_mask_ = false;    // OCW3 SMM: masked levels in service do not block others
    // Hidden state: a poll command (OCW3 P) makes the next read of offset 0 an acknowledge.
    bool poll_ = false;
    // Hidden state: the INT output's last level, to report only changes.
    bool int_level_ = false;
    unsigned unmodelled_reported_ = 0;
};

class Pic8259 : public IoDevice, private Pic8259State {
public:
    // Where the controller sits: alone, as the master of a cascade, or as its slave.
    enum class Role { Single, Master, Slave };
    explicit Pic8259(Role role = Role::Single) : role_(role) { reset(); }
    // The state a PC's BIOS leaves the controller in: initialised for 8086 mode,
    // edge-triggered, every input masked (IMR 0xFF); vectors 8-15 for a single controller or
    // the master (which has its slave on IR2, ICW3 04h), 70h-77h for the slave (its ID 2). The
    // operating system unmasks what it serves (NUVEK writes 0xEE: IRQ0 and IRQ4).
    void reset();

    std::uint8_t read(std::uint16_t offset) override;
    void write(std::uint16_t offset, std::uint8_t value, Origin origin) override;

    // Level of input line `irq` (0-7). A rising edge latches the request in IRR.
    void set_irq(int irq, bool level);

    // INT output: an unmasked request of higher priority than any in service.
    bool interrupt_pending() const;
    // The input the next acknowledge would take (-1 when none).
    int next_request() const { return deliverable_irq(); }
    // Whether input `irq` has a slave behind it: a master initialised for a cascade (ICW1
    // without SNGL) whose ICW3 names that input.
    bool cascades(int irq) const { return role_ == Role::Master && !single_ && (icw3_ >> irq & 1); }
    Role role() const { return role_; }
    std::uint8_t icw3() const { return icw3_; }
    // The CPU's interrupt acknowledge: moves the chosen request from IRR to ISR and returns
    // its vector. Only valid while interrupt_pending(); without a request it answers as the
    // 8259A does, with IR7's vector and nothing put in service (a spurious interrupt).
    std::uint8_t acknowledge();

    std::uint8_t irr() const { return irr_; }
    std::uint8_t isr() const { return isr_; }
    std::uint8_t imr() const { return imr_; }
    std::uint8_t vector_base() const { return vector_base_; }
    bool auto_eoi() const { return auto_eoi_; }
    bool level_triggered() const { return level_triggered_; }
    bool special_mask() const { return special_mask_; }
    // True between ICW1 and the last initialisation word.
    bool initialising() const { return init_step_ != 0; }

    // Called with the INT output's level (interrupt_pending()) whenever it changes.
    IrqLine on_int_change;
    // Called for each end-of-interrupt command with the level whose in-service bit it cleared
    // (-1 when it cleared none) and the command itself.
    std::function<void(int level, std::uint8_t ocw2)> on_eoi;
    // Called for every end-of-interrupt command too, before it is carried out: whether it
    // names a level, that level (or the one a non-specific EOI clears, -1 when nothing is in
    // service) and ISR as the command finds it.
    struct Eoi { bool specific; int level; std::uint8_t isr; };
    std::function<void(const Eoi&)> on_eoi_command;
    // Called once per kind of command the model accepts but does not carry out (priority
    // rotation, MCS-80/85 mode), naming it.
    std::function<void(const std::string&)> on_unmodelled;

    using State = Pic8259State;
    State state() const { return *this; }
    void restore(const State& s) { static_cast<State&>(*this) = s; }

    static constexpr std::uint8_t OCW2_EOI = 0x20;
    static constexpr std::uint8_t ICW1_INIT = 0x10;
    // Initialisation and command word bits.
    static constexpr std::uint8_t ICW1_IC4 = 0x01, ICW1_SNGL = 0x02, ICW1_LTIM = 0x08;
    static constexpr std::uint8_t ICW4_UPM = 0x01, ICW4_AEOI = 0x02, ICW4_SFNM = 0x10;
    static constexpr std::uint8_t OCW2_SL = 0x40, OCW2_R = 0x80, OCW2_LEVEL = 0x07;
    static constexpr std::uint8_t OCW3_SELECT = 0x08, OCW3_RIS = 0x01, OCW3_RR = 0x02, OCW3_POLL = 0x04,
                                  OCW3_SMM = 0x20, OCW3_ESMM = 0x40;
    static constexpr std::uint8_t ICW2_VECTOR_MASK = 0xF8, POLL_INTERRUPT = 0x80;
    static constexpr std::uint8_t SPURIOUS_IRQ = 7;

private:
    int highest_request() const;   // -1 when none
    int highest_in_service() const;
    int deliverable_irq() const;   // the request interrupt_pending() reports, -1 when none
    void begin_init(std::uint8_t icw1);
    void init_word(std::uint8_t value);   // ICW2..ICW4 at offset 1
    void end_of_interrupt(std::uint8_t ocw2);
    void command(std::uint8_t ocw3);
    void unmodelled(unsigned kind, const std::string& what);
    void update_irq();

    Role role_;   // wiring, fixed when the board is put together: not part of the state
};

}  // namespace exboard
