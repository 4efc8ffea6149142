#include "machine/serial_line.h"

#include <algorithm>

namespace exboard {

void SerialLine::type(const std::uint8_t* data, std::size_t size, vtime earliest) {
    for (std::size_t i = 0; i < size; ++i) queue_.push_back({data[i], earliest, 0});
    if (!busy_) start_next();
}

void SerialLine::send_break(vtime length, vtime earliest) {
    queue_.push_back({0, earliest, std::max<vtime>(length, 1)});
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
    const vtime frame = frame_time_();
    vtime start = std::max({sched_.now(), p.earliest, line_free_at_});
    busy_from_ = start;
    if (p.break_length) {
        const vtime end = start + std::max(p.break_length, 2 * frame);
        line_free_at_ = end + std::max<vtime>(1, frame / 10);   // one bit of mark
        // The receiver knows it for a break once a whole frame has passed at space; the line
        // is busy until the break is over.
        sched_.schedule_at(start + frame, [this, start, end] {
            ++breaks_sent_;
            if (deliver_break_) deliver_break_(start, end);
        });
        sched_.schedule_at(end, [this] { start_next(); });
        return;
    }
    vtime end = start + frame;
    line_free_at_ = end;
    sched_.schedule_at(end, [this, p, start] {
        ++sent_;
        deliver_(p.byte, start);
        start_next();
    });
}

}  // namespace exboard
