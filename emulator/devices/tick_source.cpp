#include "devices/tick_source.h"

#include <algorithm>
#include <stdexcept>
#include <string>
#include <utility>

namespace exboard {

TickSource::TickSource(Scheduler& scheduler, const TimeConfig& time, IrqLine irq0)
    : sched_(scheduler),
      time_(time),
      irq_(std::move(irq0)),
      edge_kind_(sched_.add_handler([this](std::uint64_t edge) {
          if (edge == RISE) rise();
          else fall();
      })) {}

TickSource::~TickSource() { sched_.remove_handler(edge_kind_); }

vtime TickSource::nominal_rise(std::uint64_t k) const {
    return origin_ + static_cast<vtime>(static_cast<unsigned __int128>(k) * time_.cpu_ips / time_.tick_hz);
}

void TickSource::start() {
    if (running_) return;
    if (time_.tick_hz == 0 || time_.tick_hz > time_.cpu_ips)
        throw std::invalid_argument("tick rate " + std::to_string(time_.tick_hz) +
                                    " Hz must be above 0 and at most the instruction rate (" +
                                    std::to_string(time_.cpu_ips) + " a second)");
    running_ = true;
    origin_ = sched_.now();
    cycle_ = 1;
    schedule_rise();
}

void TickSource::stop() {
    if (!running_ && !level_) return;
    sched_.cancel(next_);
    next_ = 0;
    running_ = false;
    if (level_) {
        level_ = false;
        if (irq_) irq_(false);
    }
}

void TickSource::reset() {
    stop();
    edges_ = 0;
}

void TickSource::schedule_rise() {
    const vtime nominal = nominal_rise(cycle_);
    vtime when = jitter ? jitter(nominal) : nominal;
    if (when < sched_.now()) when = sched_.now();
    next_rise_ = when;
    next_ = sched_.schedule_at(when, edge_kind_, RISE);
}

void TickSource::rise() {
    level_ = true;
    ++edges_;
    if (irq_) irq_(true);
    const vtime half = (nominal_rise(cycle_ + 1) - nominal_rise(cycle_)) / 2;
    next_fall_ = sched_.now() + half;
    next_ = sched_.schedule_in(half, edge_kind_, FALL);
}

vtime TickSource::rise_after_fall() const {
    if (!running_ || !level_ || jitter) return VTIME_NEVER;
    return std::max(nominal_rise(cycle_ + 1), next_fall_);   // as schedule_rise() will put it
}

void TickSource::fall() {
    level_ = false;
    if (irq_) irq_(false);
    ++cycle_;
    schedule_rise();
}

}  // namespace exboard
