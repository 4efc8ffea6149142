#include "machine/serial_line.h"

namespace exboard {

void SerialLine::type(const std::uint8_t* data, std::size_t size, vtime earliest) {
    for (std::size_t i = 0; i < size; ++i) queue_.push_back({data[i], earliest});
    if (!busy_) start_next();
}

void SerialLine::start_next() {
    if (queue_.empty()) {
        busy_ = false;
        return;
    }
    busy_ = true;
    Pending p = queue_.front();
    queue_.pop_front();
    vtime start = std::max({sched_.now(), p.earliest, line_free_at_});
    vtime end = start + frame_time_();
    line_free_at_ = end;
    sched_.schedule_at(end, [this, p, start] {
        ++sent_;
        deliver_(p.byte, start);
        start_next();
    });
}

}  // namespace exboard
