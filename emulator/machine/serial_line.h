// The user's side of the first serial port, towards the board: what the terminal types goes
// out one frame after another at the line's rate, each byte reaching the UART when its stop
// bit has arrived. The terminal keeps to the rate the UART is set to, as a terminal set to
// the same speed would.
#pragma once
#include <cstdint>
#include <deque>
#include <functional>

#include "machine/scheduler.h"

namespace exboard {

class SerialLine {
public:
    // frame_time: the present frame length; deliver(byte, frame_start) at the frame's end.
    SerialLine(Scheduler& scheduler, std::function<vtime()> frame_time,
               std::function<void(std::uint8_t byte, vtime frame_start)> deliver)
        : sched_(scheduler), frame_time_(std::move(frame_time)), deliver_(std::move(deliver)) {}

    // Queues bytes to be sent, the first starting no earlier than `earliest`.
    void type(const std::uint8_t* data, std::size_t size, vtime earliest);
    bool idle() const { return !busy_ && queue_.empty(); }
    std::size_t queued() const { return queue_.size() + (busy_ ? 1 : 0); }
    std::uint64_t sent() const { return sent_; }

private:
    void start_next();
    struct Pending { std::uint8_t byte; vtime earliest; };
    Scheduler& sched_;
    std::function<vtime()> frame_time_;
    std::function<void(std::uint8_t, vtime)> deliver_;
    std::deque<Pending> queue_;
    bool busy_ = false;
    vtime line_free_at_ = 0;   // when the last frame's stop bit ends
    std::uint64_t sent_ = 0;
};

}  // namespace exboard
