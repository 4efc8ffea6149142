// The one event queue of the board. Every device that needs time to pass (a serial frame, the
// next timer tick, a byte typed on the line) puts an event here; the CPU runs in quanta up to
// the next event. Events at the same time run in the order they were scheduled, so a run is
// fully determined by its inputs.
//
// An event is data: a kind, a time and an argument. Each part that schedules events registers
// a handler for its kind once, when it is built; the queue itself holds no code, so that it can
// be copied out with the rest of the board's state and put back.
#pragma once
#include <cstdint>
#include <functional>
#include <map>
#include <utility>
#include <vector>

#include "machine/vtime.h"

namespace exboard {

struct SchedulerState {
    struct Key {
        vtime when;
        std::uint64_t seq;
        bool operator<(const Key& o) const { return when != o.when ? when < o.when : seq < o.seq; }
    };
    struct Queued {
        std::uint32_t kind;
        std::uint64_t arg;
    };
    vtime now_ = 0;
    std::uint64_t next_seq_ = 1;
    std::map<Key, Queued> queue_;
    std::map<std::uint64_t, Key> by_id_;
};

class Scheduler : private SchedulerState {
public:
    using EventId = std::uint64_t;
    using Kind = std::uint32_t;
    using Handler = std::function<void(std::uint64_t arg)>;
    using State = SchedulerState;

    Scheduler() = default;
    Scheduler(const Scheduler&) = delete;
    Scheduler& operator=(const Scheduler&) = delete;

    // Registers what runs for events of a new kind. Kinds are numbered in the order they
    // are registered, so a board built the same way numbers them the same.
    Kind add_handler(Handler handler);
    // The kind's owner is going away: its queued events are dropped and none can be
    // scheduled for it again.
    void remove_handler(Kind kind);

    vtime now() const { return now_; }

    // Schedules an event of `kind` with `arg` at `when`. A time in the past runs at the
    // present time instead: the board never goes back.
    EventId schedule_at(vtime when, Kind kind, std::uint64_t arg = 0);
    EventId schedule_in(vtime delay, Kind kind, std::uint64_t arg = 0) {
        return schedule_at(now_ + delay, kind, arg);
    }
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

    // What is queued, in the order it will run.
    struct Event {
        vtime when;
        EventId id;
        Kind kind;
        std::uint64_t arg;
    };
    std::vector<Event> events() const;

    // The clock and the queue, as values. Putting a state back keeps the handlers: it is
    // meant for the scheduler the state was read from, or one wired the same way.
    State state() const { return *this; }
    void restore(const State& s);
    // Throws std::invalid_argument, naming the kind, when `s` holds an event nothing here
    // handles; restore() checks this before it changes anything.
    void check_restorable(const State& s) const;

private:
    std::vector<Handler> handlers_;
};

}  // namespace exboard
