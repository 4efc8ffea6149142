// The one event queue of the board. Every device that needs time to pass (a serial frame, the
// next timer tick, a byte typed on the line) puts an event here; the CPU runs in quanta up to
// the next event. Events at the same time run in the order they were scheduled, so a run is
// fully determined by its inputs.
#pragma once
#include <cstdint>
#include <functional>
#include <map>
#include <utility>

#include "machine/vtime.h"

namespace exboard {

class Scheduler {
public:
    using EventId = std::uint64_t;
    using Action = std::function<void()>;

    vtime now() const { return now_; }

    // Schedules `action` at `when`. A time in the past runs at the present time instead:
    // the board never goes back.
    EventId schedule_at(vtime when, Action action);
    EventId schedule_in(vtime delay, Action action) { return schedule_at(now_ + delay, std::move(action)); }
    // Cancelling an event that has run or was cancelled already does nothing.
    void cancel(EventId id);
    bool pending(EventId id) const;

    vtime next_event_time() const;
    // The time of the event after that one (VTIME_NEVER when fewer than two are queued).
    vtime second_event_time() const;
    // Moves the clock to `t`, running every event due at or before it in order. An event may
    // schedule further events; those due by `t` run too.
    void advance_to(vtime t);
    std::size_t queued() const { return queue_.size(); }

private:
    struct Key {
        vtime when;
        std::uint64_t seq;
        bool operator<(const Key& o) const { return when != o.when ? when < o.when : seq < o.seq; }
    };
    vtime now_ = 0;
    std::uint64_t next_seq_ = 1;
    std::map<Key, Action> queue_;
    std::map<EventId, Key> by_id_;
};

}  // namespace exboard
