/*
 * Passes counter 0's output on to an interrupt line, at once when there is no jitter and through
 * scheduled events when there is. With jitter, tmrout0() notes a rise as owed, schedule_rise()
 * sets its time, and on_edge() drives it and schedules the matching fall. That fall draws the next
 * delay and starts a rise that came in the meantime.
 */
#include "board/tick_wire.h"

#include <algorithm>
#include <utility>

namespace exboard {

TickWire::TickWire(Scheduler& scheduler, const Pit8254& timer, IrqLine ir0)
    : sched_(scheduler), timer_(timer), ir0_(std::move(ir0)),
      kind_(sched_.add_handler([this](std::uint64_t edge) { on_edge(edge); })) {}

TickWire::~TickWire() { sched_.remove_handler(kind_); }

void TickWire::power_on() {
    sched_.cancel(event_);
    const bool was_high = level_;
    const bool out = out_;
    static_cast<TickWireState&>(*this) = TickWireState{};
    out_ = out;
    // The old level is put back after the reset, since drive() does nothing when the level is
    // unchanged: a high IR0 has to be told of its fall.
    level_ = was_high;
    drive(false);
    edges_ = 0;
    if (jitter) delay_ = jitter();
}

void TickWire::drive(bool level) {
    if (level == level_) return;
    level_ = level;
    if (level) ++edges_;
    if (ir0_) ir0_(level);
}

void TickWire::tmrout0(bool level) {
    out_ = level;
    if (!jitter) {
        drive(level);
        return;
    }
    const vtime now = sched_.now();
    if (level) {
        const vtime fall = timer_.next_change_time(0);
        owed_rise_ = now;
        owed_half_ = fall == VTIME_NEVER ? VTIME_NEVER : fall - now;
        if (!level_ && next_rise_ == VTIME_NEVER) schedule_rise();
    } else if (level_ && next_fall_ == VTIME_NEVER) {
        // A fall the wave did not foresee at its rise (counter 0 reprogrammed): passed on now.
        on_edge(FALL);
    }
}

void TickWire::schedule_rise() {
    // A rise owed from 1000 with a delay of 50 is due at 1050; if IR0 falls only at 1080, it goes
    // out at 1080.
    const vtime when = std::max(sched_.now(), owed_rise_ + delay_);
    next_rise_ = when;
    event_ = sched_.schedule_at(when, kind_, RISE);
}

void TickWire::on_edge(std::uint64_t edge) {
    sched_.cancel(event_);
    event_ = 0;
    if (edge == RISE) {
        next_rise_ = VTIME_NEVER;
        half_ = owed_half_;
        owed_rise_ = owed_half_ = VTIME_NEVER;
        drive(true);
        if (half_ != VTIME_NEVER) {
            next_fall_ = sched_.now() + half_;
            event_ = sched_.schedule_at(next_fall_, kind_, FALL);
        }
    } else {
        next_fall_ = VTIME_NEVER;
        drive(false);
        delay_ = jitter ? jitter() : 0;
        if (owed_rise_ != VTIME_NEVER) schedule_rise();
    }
}

vtime TickWire::next_rise() const {
    const vtime now = sched_.now();
    if (!jitter) return timer_.next_rise_after(0, now);
    if (next_rise_ != VTIME_NEVER) return next_rise_;
    if (level_ || owed_rise_ != VTIME_NEVER) return now;
    // With IR0 low and nothing owed, the delay is already drawn and can be added to the wave's
    // next rise.
    const vtime rise = timer_.next_rise_after(0, now);
    return rise == VTIME_NEVER ? VTIME_NEVER : std::max(now, rise + delay_);
}

vtime TickWire::next_fall() const {
    if (!level_) return VTIME_NEVER;
    return jitter ? next_fall_ : timer_.next_change_time(0);
}

vtime TickWire::rise_after_fall() const {
    if (!level_ || jitter) return VTIME_NEVER;
    return timer_.next_rise_after(0, sched_.now());
}

}  // namespace exboard
