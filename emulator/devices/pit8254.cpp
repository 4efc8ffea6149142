/*
 * Answers port reads and writes for three timer counters by computing each value and output level
 * from pulse numbers. A control word or count write edits one counter's record and ends in
 * update(), which drives the output line and schedules one event at the next level change; that
 * event runs update() again, so a periodic output keeps itself going. A count written during a
 * periodic run is parked in the record, and settle() moves it into the run once its pulse is
 * reached. element(), output() and counting() ignore a parked count, so callers settle the counter
 * first.
 */
#include "devices/pit8254.h"

#include <algorithm>
#include <stdexcept>
#include <string>
#include <utility>

namespace exboard {

namespace {

using u128 = unsigned __int128;

// Packs four decimal digits into nibbles, so 1234 becomes 0x1234. Digits above the thousands are
// dropped.
std::uint16_t to_bcd(std::uint32_t v) {
    return static_cast<std::uint16_t>((v / 1000 % 10) << 12 | (v / 100 % 10) << 8 | (v / 10 % 10) << 4 | v % 10);
}


// Zero would be a divisor in pulse_time(). The upper limit keeps pulses at least one instruction
// apart, so after the epoch pulses_by(pulse_time(k)) gives back exactly k, and an event scheduled
// for a pulse sees that pulse as the present one.
std::uint32_t checked_clock(std::uint32_t clock_hz, const TimeConfig& time) {
    if (clock_hz == 0 || clock_hz > time.cpu_ips)
        throw std::invalid_argument("timer clock " + std::to_string(clock_hz) +
                                    " Hz must be above 0 and at most the instruction rate (" +
                                    std::to_string(time.cpu_ips) + " a second)");
    return clock_hz;
}

}  // namespace

// The clock is checked before the handler is registered: a refused unit leaves nothing behind.
Pit8254::Pit8254(Scheduler& scheduler, const TimeConfig& time, std::uint32_t clock_hz)
    : sched_(scheduler), time_(time), clock_hz_(checked_clock(clock_hz, time)),
      edge_kind_(sched_.add_handler([this](std::uint64_t n) { update(static_cast<int>(n)); })) {
    reset();
}

Pit8254::~Pit8254() { sched_.remove_handler(edge_kind_); }

// Leaves the clock origin and the set of already reported unmodelled kinds as they are.
void Pit8254::reset() {
    for (int n = 0; n < 3; ++n) {
        sched_.cancel(counters_[n].edge);
        // Read before the record is wiped, so that a connected line hears of the drop only if it
        // was high.
        const bool was_high = counters_[n].level;
        counters_[n] = Counter{};
        if (was_high && outs_[n]) outs_[n](false);
    }
}

void Pit8254::power_on(vtime at) {
    reset();
    epoch_ = at;
    epoch_pulse_ = PULSES_BEFORE_POWER_ON;
}

void Pit8254::leave_running(int n, std::uint16_t count, std::uint32_t rise_in) {
    Counter& c = counters_.at(static_cast<std::size_t>(n));
    const std::uint32_t period = count ? count : 65536u;
    // Mode 3 is low for the last period / 2 pulses: a count of 12500 allows rise_in from 1 to
    // 6250. A period of 1 has no low half, so every rise_in is refused. The checks come before any
    // change, so a refused call leaves the counter running as it was.
    if (rise_in == 0 || rise_in > period / 2)
        throw std::invalid_argument("a square wave of count " + std::to_string(period) +
                                    " is low for " + std::to_string(period / 2) + " pulses, not " +
                                    std::to_string(rise_in));
    const std::uint64_t now = pulses_by(sched_.now());
    // Keeps the unsigned subtraction for `load` below from wrapping.
    if (now + rise_in < period)
        throw std::invalid_argument("the timer's clock was not started long enough before this count");
    // The event id is lost once the record is replaced, so the edge has to be cancelled first.
    sched_.cancel(c.edge);
    const bool was_high = c.level;   // the output as last driven: update() drives a change
    c = Counter{};
    c.level = was_high;
    c.control = 0x36;   // mode 3, LSB then MSB, binary
    c.count = count;
    c.armed = true;
    c.period = period;
    // Backdates the load so that the present lies rise_in pulses before the end of a period. With
    // count 12500 and rise_in 100, 12400 pulses have passed, the output is low, and it rises 100
    // pulses from now.
    c.load = now + rise_in - period;
    c.out_when_idle = true;
    update(n);
}

void Pit8254::connect(int n, IrqLine out) {
    outs_.at(static_cast<std::size_t>(n)) = std::move(out);
    // A newly connected line is told the present level at once, rather than at the next change.
    if (outs_[n]) outs_[n](counters_[n].level);
}

// Rounds up to the first instruction at or after the pulse: at 10 instructions a second and a 3 Hz
// clock, the first three pulses after the epoch come at 4, 7 and 10. Pulses numbered up to the
// epoch's all map to the epoch itself. The product is taken in 128 bits because it can outgrow 64.
vtime Pit8254::pulse_time(std::uint64_t k) const {
    if (k <= epoch_pulse_) return epoch_;
    k -= epoch_pulse_;
    return epoch_ + static_cast<vtime>((static_cast<u128>(k) * time_.cpu_ips + clock_hz_ - 1) / clock_hz_);
}

// The inverse of pulse_time(), rounding down: with 10 instructions a second and 3 Hz, time 3 is
// still before the first pulse and time 4 has reached it.
std::uint64_t Pit8254::pulses_by(vtime t) const {
    if (t <= epoch_) return epoch_pulse_;
    return epoch_pulse_ + static_cast<std::uint64_t>(static_cast<u128>(t - epoch_) * clock_hz_ / time_.cpu_ips);
}

int Pit8254::mode(const Counter& c) const {
    const int m = (c.control & CW_MODE) >> 1;
    return m >= 6 ? m - 4 : m;   // 110 and 111 are modes 2 and 3
}

// May run later than the takeover pulse without shifting the phase, since the new load is an
// absolute pulse number. It changes only the counter passed in, which lets the const queries work
// on a copy.
void Pit8254::settle(Counter& c, std::uint64_t pulses) const {
    if (c.reload_pending && pulses >= c.reload_at) {
        c.load = c.next_load;
        c.period = c.next_period;
        c.reload_pending = false;
    }
}

bool Pit8254::counting(const Counter& c, std::uint64_t pulses) const {
    const int m = mode(c);
    return c.armed && pulses >= c.load && m != 1 && m != 5;
}

std::uint32_t Pit8254::element(const Counter& c, std::uint64_t pulses) const {
    if (!counting(c, pulses)) return c.frozen;
    const std::uint64_t e = pulses - c.load;
    const std::uint32_t full = full_range(c), period = c.period;
    switch (mode(c)) {
    case 2:
        // A period of 4 reads 4, 3, 2, 1 and repeats. The final modulo turns a full-range count
        // into 0.
        return static_cast<std::uint32_t>(period - e % period) % full;
    case 3: {
        if (period < 2) return period % full;
        // The count falls by two per pulse and runs through twice per period. An odd period gives
        // the extra pulse to the high half: 5 reads 5, 4, 2 while high and 5, 2 while low; 4 reads
        // 4, 2 in each half.
        const std::uint32_t high = (period + 1) / 2;
        const auto p = static_cast<std::uint32_t>(e % period);
        const bool odd = period % 2 != 0;
        std::uint32_t v;
        if (p < high) {
            v = !odd ? period - 2 * p : (p == 0 ? period : period + 1 - 2 * p);
        } else {
            const std::uint32_t j = p - high;
            v = !odd ? period - 2 * j : (j == 0 ? period : period - 1 - 2 * j);
        }
        return v % full;
    }
    default:   // 0 and 4 count down through zero and on round the range
        // Adding the full range keeps the unsigned difference from going below zero. A count of 3
        // reads 0 after three pulses, then 65535, or 9999 in BCD.
        return static_cast<std::uint32_t>((period + full - e % full) % full);
    }
}

bool Pit8254::output(const Counter& c, std::uint64_t pulses) const {
    if (!counting(c, pulses)) return c.out_when_idle;
    const std::uint64_t e = pulses - c.load;
    // Mode 0 goes high at the terminal count and stays there, mode 2 is low for the last pulse of
    // each period, and mode 4 is low for a single pulse. With a period of 4, mode 2 is low at
    // pulse 3 and mode 4 at pulse 4.
    switch (mode(c)) {
    case 0: return e >= c.period;
    case 2: return c.period < 2 || e % c.period != c.period - 1;
    case 3: return e % c.period < (c.period + 1) / 2;
    case 4: return e != c.period;
    default: return true;
    }
}

// Zero can stand for "none" because a real answer is later than `pulses` and so at least 1.
std::uint64_t Pit8254::next_change(const Counter& c, std::uint64_t pulses) const {
    const int m = mode(c);
    if (!c.armed || m == 1 || m == 5) return 0;
    std::uint64_t k = 0;
    const std::uint64_t period = c.period;
    if (pulses < c.load) {
        // Not loaded yet: the first change is counted from the load.
        switch (m) {
        // The idle level equals the level just after loading, low in mode 0 and high in the
        // others, so the load itself is not a change.
        case 0: case 4: k = c.load + period; break;
        case 2: k = period < 2 ? 0 : c.load + period - 1; break;
        case 3: k = period < 2 ? 0 : c.load + (period + 1) / 2; break;
        }
    } else {
        const std::uint64_t e = pulses - c.load;
        switch (m) {
        case 0: k = e < period ? c.load + period : 0; break;
        case 4: k = e < period ? c.load + period : (e == period ? c.load + period + 1 : 0); break;
        case 2:
            if (period >= 2) {
                const std::uint64_t p = e % period;
                // With a period of 4 and 5 pulses gone, p is 1 and the fall comes at load + 7;
                // from there the next change is the rise at load + 8.
                k = p < period - 1 ? c.load + e - p + period - 1 : c.load + e + 1;
            }
            break;
        case 3:
            if (period >= 2) {
                const std::uint64_t p = e % period, high = (period + 1) / 2;
                k = p < high ? c.load + e - p + high : c.load + e - p + period;
            }
            break;
        }
    }
    // A parked count matters only if it takes over no later than the change found for the old one.
    // The takeover is itself the change when the levels differ across it; otherwise the search
    // restarts there, and only once, since settle() has cleared the pending flag in the copy.
    if (c.reload_pending && (k == 0 || c.reload_at <= k)) {
        // The new count takes over first: look again from there.
        Counter after = c;
        settle(after, c.reload_at);
        if (output(after, c.reload_at) != output(c, pulses)) return c.reload_at;
        return next_change(after, c.reload_at);
    }
    return k;
}

std::uint16_t Pit8254::as_read(const Counter& c, std::uint32_t binary) const {
    // A value frozen in binary can exceed 9999 once a control word selects BCD; 12345 then reads
    // as 2345.
    const std::uint32_t v = binary % full_range(c);
    return bcd(c) ? to_bcd(v) : static_cast<std::uint16_t>(v);
}

std::uint8_t Pit8254::read(std::uint16_t offset) {
    if (offset < 3) return read_counter(offset);
    return 0xFF;   // the control word cannot be read back
}

void Pit8254::write(std::uint16_t offset, std::uint8_t value, Origin) {
    if (offset < 3)
        write_count(offset, value);
    else if (offset == 3)
        control_word(value);
}

void Pit8254::control_word(std::uint8_t value) {
    if ((value & CW_SELECT) == CW_READ_BACK) {
        read_back(value);
        return;
    }
    // Select value 3 was handled above, so n is 0 to 2 here.
    const int n = value >> 6;
    Counter& c = counters_[n];
    const std::uint64_t now = pulses_by(sched_.now());
    settle(c, now);
    if ((value & CW_ACCESS) == 0) {   // counter latch command
        // A second latch command before the first value has been read is ignored, so the earlier
        // value stands.
        if (!c.count_latched) {
            c.latched = as_read(c, element(c, now));
            c.count_latched = true;
        }
        return;
    }
    // Must come before the new control bits are stored and the run is disarmed, because element()
    // needs the old mode and run.
    c.frozen = element(c, now) % full_range(c);
    c.control = value & 0x3F;
    c.write_msb_next = c.read_msb_next = false;
    c.count_latched = c.status_latched = false;
    // Without a count the counter stands still at its idle level, which update() drives at once:
    // low for mode 0, high for the other modes.
    c.armed = c.reload_pending = false;
    c.out_when_idle = mode(c) != 0;
    update(n);
}

void Pit8254::read_back(std::uint8_t value) {
    const std::uint64_t now = pulses_by(sched_.now());
    for (int n = 0; n < 3; ++n) {
        // Bits 1 to 3 pick counters 0 to 2. The two RB_NO bits suppress a latch when set, so 0xC2
        // latches both count and status of counter 0.
        if (!(value & (2 << n))) continue;
        Counter& c = counters_[n];
        settle(c, now);
        if (!(value & RB_NO_COUNT) && !c.count_latched) {
            c.latched = as_read(c, element(c, now));
            c.count_latched = true;
        }
        if (!(value & RB_NO_STATUS) && !c.status_latched) {
            const bool null_count = !c.armed || now < c.load || c.reload_pending;
            c.status = static_cast<std::uint8_t>((output(c, now) ? STATUS_OUT : 0) |
                                                 (null_count ? STATUS_NULL : 0) | c.control);
            c.status_latched = true;
        }
    }
}

void Pit8254::write_count(int n, std::uint8_t value) {
    Counter& c = counters_[n];
    switch (access(c)) {
    case 1: load_count(n, value); break;
    // The low byte is taken as zero: writing 0x12 loads 0x1200.
    case 2: load_count(n, static_cast<std::uint16_t>(value << 8)); break;
    default:
        if (!c.write_msb_next) {
            // Outside mode 0 the old count runs on until the second byte arrives, so a
            // half-written count never takes effect.
            c.lsb_written = value;
            c.write_msb_next = true;
            if (mode(c) == 0) {
                // The first byte of a new count stops mode 0 and takes its output low.
                const std::uint64_t now = pulses_by(sched_.now());
                settle(c, now);
                c.frozen = element(c, now);
                c.armed = c.reload_pending = false;
                c.out_when_idle = false;
                update(n);
            }
        } else {
            c.write_msb_next = false;
            load_count(n, static_cast<std::uint16_t>(c.lsb_written | value << 8));
        }
    }
}

void Pit8254::load_count(int n, std::uint16_t raw) {
    Counter& c = counters_[n];
    std::uint32_t period;
    if (bcd(c)) {
        const unsigned d[4] = {raw >> 12u & 15u, raw >> 8u & 15u, raw >> 4u & 15u, raw & 15u};
        if (d[0] > 9 || d[1] > 9 || d[2] > 9 || d[3] > 9)
            unmodelled(1u << 0, "a BCD count with a digit above 9 (the 8254 counts it in a way no program relies on)");
        // A digit above 9 is reported but still weighted by its place: 0x00A0 loads 100.
        period = d[0] * 1000 + d[1] * 100 + d[2] * 10 + d[3];
    } else {
        period = raw;
    }
    // From here on the period is at least 1, so it can serve as a divisor. The count register
    // keeps the 0 as written.
    if (period == 0) period = full_range(c);
    const int m = mode(c);
    if ((m == 2 || m == 3) && period == 1)
        unmodelled(1u << 1, "a count of 1 in mode " + std::to_string(m) + " (not allowed on the 8254; the output stays high)");
    if (m == 1 || m == 5)
        unmodelled(1u << 2, "mode " + std::to_string(m) +
                                " (it starts on a rising edge of the gate, and the gates are tied high: the counter never starts)");
    c.count = raw;
    const std::uint64_t now = pulses_by(sched_.now());
    settle(c, now);
    if ((m == 2 || m == 3) && counting(c, now) && c.period >= 2) {
        // A running rate generator or square wave finishes its period (mode 3: its half) first.
        const std::uint64_t next = now + 1, e = next - c.load, p = e % c.period;
        std::uint64_t at;
        bool falls = false;
        if (m == 2) {
            at = p == 0 ? next : next + (c.period - p);
        } else {
            const std::uint64_t high = (c.period + 1) / 2;
            if (p == 0) at = next;
            else if (p < high) at = next + (high - p), falls = true;
            else if (p == high) at = next, falls = true;
            else at = next + (c.period - p);
        }
        c.reload_pending = true;
        c.reload_at = at;
        c.next_period = period;
        // When the takeover falls on a high-to-low edge, the load is backdated by the new high
        // half so that the new run starts at its low half. A new period of 6 gets a load 3 pulses
        // before the takeover and rises 3 pulses after it.
        c.next_load = falls ? at - (period + 1) / 2 : at;
    } else {
        // Also taken by modes 0 and 4 in mid-count: a new count there drops the old run at once.
        c.armed = true;
        c.reload_pending = false;
        c.load = now + 1;   // the count is taken on the next input pulse
        c.period = period;
        c.out_when_idle = m != 0;
    }
    update(n);
}

std::uint8_t Pit8254::read_counter(int n) {
    Counter& c = counters_[n];
    // A latched status is returned ahead of a latched count and leaves the byte order flip-flop
    // alone.
    if (c.status_latched) {
        c.status_latched = false;
        return c.status;
    }
    std::uint16_t v;
    if (c.count_latched) {
        v = c.latched;
    } else {
        // Unlatched, each byte is sampled at its own read: if the count goes from 0x0100 to 0x00FF
        // in between, the two bytes combine to 0. A latched count keeps them together, and is held
        // until its high byte is read.
        const std::uint64_t now = pulses_by(sched_.now());
        settle(c, now);
        v = as_read(c, element(c, now));
    }
    bool msb;
    switch (access(c)) {
    case 1: msb = false; c.count_latched = false; break;
    case 2: msb = true; c.count_latched = false; break;
    default:
        msb = c.read_msb_next;
        c.read_msb_next = !c.read_msb_next;
        if (msb) c.count_latched = false;
    }
    return static_cast<std::uint8_t>(msb ? v >> 8 : v & 0xFF);
}

void Pit8254::update(int n) {
    Counter& c = counters_[n];
    const std::uint64_t now = pulses_by(sched_.now());
    settle(c, now);
    const bool level = output(c, now);
    if (level != c.level) {
        c.level = level;
        if (outs_[n]) outs_[n](level);
    }
    // Replaces the pending edge, since a register write may have moved it. When no change is
    // ahead, nothing is scheduled and the counter waits for the next write.
    sched_.cancel(c.edge);
    c.edge = 0;
    if (const std::uint64_t k = next_change(c, now))
        c.edge = sched_.schedule_at(pulse_time(k), edge_kind_, static_cast<std::uint64_t>(n));
}

void Pit8254::unmodelled(unsigned kind, const std::string& what) {
    if (unmodelled_reported_ & kind) return;
    // The kind is marked even when no callback is set, so one attached later does not hear of it.
    unmodelled_reported_ |= kind;
    if (on_unmodelled) on_unmodelled(what);
}

vtime Pit8254::next_change_time(int n) const {
    Counter c = counters_.at(static_cast<std::size_t>(n));
    const std::uint64_t now = pulses_by(sched_.now());
    settle(c, now);
    const std::uint64_t k = next_change(c, now);
    return k ? pulse_time(k) : VTIME_NEVER;
}

vtime Pit8254::next_rise_after(int n, vtime after) const {
    Counter c = counters_.at(static_cast<std::uint64_t>(n));
    // A time in the past is treated as the present, since the counter's record describes the run
    // from now on.
    std::uint64_t at = pulses_by(std::max(after, sched_.now()));
    settle(c, at);
    // At most two changes to look at: a fall first, then the rise.
    for (int i = 0; i < 2; ++i) {
        const bool before = output(c, at);
        const std::uint64_t k = next_change(c, at);
        if (!k) return VTIME_NEVER;
        // Brings in a parked count that takes over by k, so the level at k is judged by the new
        // run.
        settle(c, k);
        if (!before && output(c, k)) return pulse_time(k);
        at = k;
    }
    return VTIME_NEVER;
}

Pit8254::CounterView Pit8254::counter(int n) const {
    Counter c = counters_.at(static_cast<std::size_t>(n));
    const std::uint64_t now = pulses_by(sched_.now());
    settle(c, now);
    CounterView v;
    v.mode = mode(c);
    v.bcd = bcd(c);
    v.access = access(c);
    v.count = c.count;
    // The live count, even while an older latched one is waiting to be read.
    v.value = as_read(c, element(c, now));
    v.out = output(c, now);
    v.null_count = !c.armed || now < c.load || c.reload_pending;
    v.counting = counting(c, now);
    return v;
}

}  // namespace exboard
