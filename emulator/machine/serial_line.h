// The user's side of a serial port, towards the board: what the terminal types goes
// out one frame after another at the line's rate, each byte reaching the UART when its stop
// bit has arrived. The terminal keeps to the rate the UART is set to, as a terminal set to
// the same speed would.
//
// A break holds the line at space for a while, in turn with the bytes: it starts once the
// bytes typed before it have gone, and bytes typed after it (during it, too) wait until it is
// over and the line has been back at mark for one bit time, which the receiver needs before
// it can see the next start bit. It is never shorter than two frames, so that the receiver,
// which needs a whole frame of space to tell a break from a byte, always sees a break.
#pragma once
#include <cstdint>
#include <deque>
#include <functional>

#include "machine/scheduler.h"

namespace exboard {

// What the line holds between two instructions: the bytes and breaks queued, the one on the
// wire and where the line stands.
struct SerialLineState {
    struct Pending {
        std::uint8_t byte;
        vtime earliest;
        vtime break_length;   // 0: a byte
        vtime length = 0;     // a byte's frame: 0, the line's own frame time
    };
    std::deque<Pending> queue_;
    bool busy_ = false;
    Pending on_wire_{0, 0, 0};  // the byte or break being sent while busy_
    vtime line_free_at_ = 0;   // when the last frame's stop bit (or a break's mark) ends
    vtime busy_from_ = 0;      // where the present frame or break starts
    vtime busy_until_ = 0;     // and where it ends
    std::uint64_t sent_ = 0, breaks_sent_ = 0;
};

class SerialLine : private SerialLineState {
public:
    // frame_time: the present frame length; deliver(byte, frame_start) at the frame's end.
    // deliver_break(start, end) when the receiver has seen a whole frame of space (one frame
    // after `start`); the line goes back to mark at `end`.
    SerialLine(Scheduler& scheduler, std::function<vtime()> frame_time,
               std::function<void(std::uint8_t byte, vtime frame_start)> deliver,
               std::function<void(vtime start, vtime end)> deliver_break = {})
        : sched_(scheduler),
          frame_time_(std::move(frame_time)),
          deliver_(std::move(deliver)),
          deliver_break_(std::move(deliver_break)),
          kind_(sched_.add_handler([this](std::uint64_t what) { on_event(what); })) {}
    ~SerialLine() { sched_.remove_handler(kind_); }
    SerialLine(const SerialLine&) = delete;
    SerialLine& operator=(const SerialLine&) = delete;

    // Queues bytes to be sent, the first starting no earlier than `earliest`; each frame
    // `length` long (0: the line's own frame time), as when another UART sends them.
    void type(const std::uint8_t* data, std::size_t size, vtime earliest, vtime length = 0);
    // Queues a break of `length` (at least two frames), starting no earlier than `earliest`.
    void send_break(vtime length, vtime earliest);
    bool idle() const { return !busy_ && queue_.empty(); }
    // Bytes and breaks not yet delivered.
    std::size_t queued() const { return queue_.size() + (busy_ ? 1 : 0); }
    // The start of the frame or break on the line now (or next, when it waits for its
    // earliest time), VTIME_NEVER when the line is idle: what is delivered later starts no
    // earlier than that, or than now.
    vtime in_flight_start() const { return busy_ ? busy_from_ : VTIME_NEVER; }
    std::uint64_t sent() const { return sent_; }
    std::uint64_t breaks_sent() const { return breaks_sent_; }

    using State = SerialLineState;
    State state() const { return *this; }
    void restore(const State& s) { static_cast<State&>(*this) = s; }

private:
    void start_next();
    // The events the line schedules for itself.
    enum Event : std::uint64_t { BYTE_DONE, BREAK_SEEN, BREAK_OVER };
    void on_event(std::uint64_t what);
    Scheduler& sched_;
    std::function<vtime()> frame_time_;
    std::function<void(std::uint8_t, vtime)> deliver_;
    std::function<void(vtime, vtime)> deliver_break_;
    Scheduler::Kind kind_;
};

}  // namespace exboard
