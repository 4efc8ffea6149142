#include "machine/serial_line.h"

#include <algorithm>

namespace exboard {

void SerialLine::type(const std::uint8_t* data, std::size_t size, vtime earliest, vtime length) {
    for (std::size_t i = 0; i < size; ++i) queue_.push_back({data[i], earliest, 0, length});
    if (!busy_) start_next();
}

void SerialLine::send_break(vtime length, vtime earliest) {
    queue_.push_back({0, earliest, std::max<vtime>(length, 1), 0});
    if (!busy_) start_next();
}

void SerialLine::start_next() {
    if (queue_.empty()) {
        busy_ = false;
        return;
    }
    busy_ = true;
    on_wire_ = queue_.front();
    queue_.pop_front();
    const vtime frame = frame_time_();
    // Another UART's frame may have begun before now (it is heard of as it starts, by a board
    // that can be a little behind): it keeps its start, and ends no earlier than now.
    const vtime now = sched_.now();
    const vtime not_before = on_wire_.length ? now - std::min(now, on_wire_.length) : now;
    const vtime start = std::max({not_before, on_wire_.earliest, line_free_at_});
    busy_from_ = start;
    if (on_wire_.break_length) {
        const vtime end = start + std::max(on_wire_.break_length, 2 * frame);
        busy_until_ = end;
        line_free_at_ = end + std::max<vtime>(1, frame / 10);   // one bit of mark
        // The receiver knows it for a break once a whole frame has passed at space; the line
        // is busy until the break is over.
        sched_.schedule_at(start + frame, kind_, BREAK_SEEN);
        sched_.schedule_at(end, kind_, BREAK_OVER);
        return;
    }
    busy_until_ = line_free_at_ = start + (on_wire_.length ? on_wire_.length : frame);
    sched_.schedule_at(busy_until_, kind_, BYTE_DONE);
}

void SerialLine::on_event(std::uint64_t what) {
    switch (what) {
    case BYTE_DONE:
        ++sent_;
        deliver_(on_wire_.byte, busy_from_);
        start_next();
        break;
    case BREAK_SEEN:
        ++breaks_sent_;
        if (deliver_break_) deliver_break_(busy_from_, busy_until_);
        break;
    case BREAK_OVER:
        start_next();
        break;
    }
}

}  // namespace exboard
