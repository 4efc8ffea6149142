// The 386 EX's timer/counter unit: three 8254-compatible counters behind one control port
// (offsets 0-2: counters 0-2, offset 3: the control word), gates tied high.
//
// Nothing is stepped per clock. Each counter remembers the clock pulse at which its count was
// loaded; its value and its output are worked out from the pulses since then whenever they are
// read, and the board is woken only at the pulses where an output changes. Pulse k of the
// counters' input clock comes at virtual time ceil(k * cpu_ips / clock_hz), so the counters stay
// in phase with the instruction clock however long the run.
#pragma once
#include <array>
#include <cstdint>
#include <functional>
#include <string>

#include "machine/io_bus.h"
#include "machine/irq_line.h"
#include "machine/scheduler.h"

namespace exboard {

// One counter as plain data: the programming, the flip-flops, the latches, and the run
// (the pulse its count was loaded at, and the count), from which everything else follows.
struct Pit8254Counter {
    std::uint8_t control = 0x30;   // RW, M and BCD bits as the control word set them
    std::uint16_t count = 0;       // count register
    bool write_msb_next = false;
    std::uint8_t lsb_written = 0;
    bool read_msb_next = false;
    bool count_latched = false;
    std::uint16_t latched = 0;
    bool status_latched = false;
    std::uint8_t status = 0;
    // The run: loaded at pulse `load`, counting `period` pulses (the count, with 0 as the
    // full range). In mode 3 `load` may lie before a reload so that the phase comes out right.
    bool armed = false;            // a count was written since the control word
    std::uint64_t load = 0;
    std::uint32_t period = 0;
    // A count written in mode 2 or 3 while counting waits for the end of the period (mode 2)
    // or half-period (mode 3): it takes over at pulse `next_load`.
    bool reload_pending = false;
    std::uint64_t reload_at = 0, next_load = 0;
    std::uint32_t next_period = 0;
    // The counting element while not counting (after a control word), as last counted.
    std::uint16_t frozen = 0;
    bool out_when_idle = false;
    bool level = false;            // the output as last driven
    Scheduler::EventId edge = 0;
};

// The unit's state, as a value: the three counters, each with its pending output edge.
struct Pit8254State {
    std::array<Pit8254Counter, 3> counters_;
    unsigned unmodelled_reported_ = 0;
    // The input clock's origin: pulse `epoch_pulse_` came at virtual time `epoch_` (power-on).
    vtime epoch_ = 0;
    std::uint64_t epoch_pulse_ = 0;
};

class Pit8254 : public IoDevice, private Pit8254State {
public:
    // The counters' input clock: the 386 EX's prescaled clock as the board sets it up, 1.25 MHz,
    // four instructions of the 5 MHz instruction clock a pulse. A count of 12500 in mode 3 makes
    // the 100 Hz tick.
    static constexpr std::uint32_t DEFAULT_CLOCK_HZ = 1'250'000;

    // The scheduler must outlive the unit: pending output edges are cancelled on destruction.
    // Throws std::invalid_argument when the clock is 0 or faster than the instruction rate.
    Pit8254(Scheduler& scheduler, const TimeConfig& time, std::uint32_t clock_hz = DEFAULT_CLOCK_HZ);
    ~Pit8254() override;
    Pit8254(const Pit8254&) = delete;
    Pit8254& operator=(const Pit8254&) = delete;

    std::uint8_t read(std::uint16_t offset) override;
    void write(std::uint16_t offset, std::uint8_t value, Origin origin) override;

    // Power-on: every counter unprogrammed (mode 0, binary, both bytes), output low, no count.
    void reset();
    // Power-on at virtual time `at`: reset(), and the input clock's pulses counted from there
    // (the prescaler starts with the board), so that a board powered on at any instruction
    // has its counters in the same phase with it. Pulses from before power-on are numbered
    // too, so that a counter can be left running with a count loaded before it.
    void power_on(vtime at);
    // Counter `n` as a boot firmware leaves it for the system: a square wave (mode 3, binary,
    // LSB then MSB) of `count` (0: the full range), in the low half of its period, with its
    // next rising edge `rise_in` input pulses from now. An operating system that then writes
    // only a count changes the rate at that rise, without a glitch on the output (a control
    // word would take it high at once). Throws std::invalid_argument when the low half is
    // shorter than `rise_in` or `rise_in` is 0.
    void leave_running(int n, std::uint16_t count, std::uint32_t rise_in);

    // Where counter `n`'s output (TMROUTn) goes. Called with every change of level.
    void connect(int n, IrqLine out);
    // Called once per kind of access the unit accepts but does not carry out, naming it.
    std::function<void(const std::string&)> on_unmodelled;

    // What a view or a test sees, without disturbing latches or flip-flops.
    struct CounterView {
        int mode;              // 0-5
        bool bcd;
        int access;            // 1: LSB only, 2: MSB only, 3: LSB then MSB
        std::uint16_t count;   // the count register as written (0 means the full range)
        std::uint16_t value;   // the counting element now, as a read would give it
        bool out;
        bool null_count;       // a count written but not yet loaded into the counting element
        bool counting;
    };
    CounterView counter(int n) const;
    // When counter `n`'s output next changes, and when it next rises after virtual time
    // `after` (VTIME_NEVER when it will not, as things stand): what lets the board skip an idle
    // stretch to the next timer interrupt.
    vtime next_change_time(int n) const;
    vtime next_rise_after(int n, vtime after) const;
    std::uint32_t clock_hz() const { return clock_hz_; }
    // The virtual time of input pulse k, and the number of pulses by time t (both counted
    // from the clock's origin: see power_on()).
    vtime pulse_time(std::uint64_t k) const;
    std::uint64_t pulses_by(vtime t) const;

    // Read out and put back; the pending edges are in the scheduler's state of the same moment.
    using State = Pit8254State;
    State state() const { return *this; }
    void restore(const State& s) { static_cast<State&>(*this) = s; }

    static constexpr std::uint8_t CW_SELECT = 0xC0, CW_READ_BACK = 0xC0, CW_ACCESS = 0x30,
                                  CW_MODE = 0x0E, CW_BCD = 0x01;
    static constexpr std::uint8_t RB_NO_COUNT = 0x20, RB_NO_STATUS = 0x10;
    static constexpr std::uint8_t STATUS_OUT = 0x80, STATUS_NULL = 0x40;
    // How many pulses power_on() numbers before its instant: a full-range count's worth.
    static constexpr std::uint64_t PULSES_BEFORE_POWER_ON = 65536;

private:
    using Counter = Pit8254Counter;
    int mode(const Counter& c) const;
    bool bcd(const Counter& c) const { return (c.control & CW_BCD) != 0; }
    int access(const Counter& c) const { return (c.control & CW_ACCESS) >> 4; }
    std::uint32_t full_range(const Counter& c) const { return bcd(c) ? 10000u : 65536u; }
    // Moves a reload that has come due into the run.
    void settle(Counter& c, std::uint64_t pulses) const;
    std::uint32_t element(const Counter& c, std::uint64_t pulses) const;   // binary value
    bool output(const Counter& c, std::uint64_t pulses) const;
    bool counting(const Counter& c, std::uint64_t pulses) const;
    // The first pulse after `pulses` at which the output changes (0: none).
    std::uint64_t next_change(const Counter& c, std::uint64_t pulses) const;
    std::uint16_t as_read(const Counter& c, std::uint32_t binary) const;

    void control_word(std::uint8_t value);
    void read_back(std::uint8_t value);
    void write_count(int n, std::uint8_t value);
    void load_count(int n, std::uint16_t raw);
    std::uint8_t read_counter(int n);
    void update(int n);   // drives the output and schedules its next change
    void unmodelled(unsigned kind, const std::string& what);

    Scheduler& sched_;
    const TimeConfig& time_;
    std::uint32_t clock_hz_;
    std::array<IrqLine, 3> outs_;
    Scheduler::Kind edge_kind_;   // an event's argument is the counter whose output changes
};

}  // namespace exboard
