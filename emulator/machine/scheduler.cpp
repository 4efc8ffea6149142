#include "machine/scheduler.h"

#include <iterator>

namespace exboard {

Scheduler::EventId Scheduler::schedule_at(vtime when, Action action) {
    if (when < now_) when = now_;
    Key key{when, next_seq_++};
    queue_.emplace(key, std::move(action));
    by_id_.emplace(key.seq, key);
    return key.seq;
}

void Scheduler::cancel(EventId id) {
    auto it = by_id_.find(id);
    if (it == by_id_.end()) return;
    queue_.erase(it->second);
    by_id_.erase(it);
}

bool Scheduler::pending(EventId id) const { return by_id_.count(id) != 0; }

vtime Scheduler::next_event_time() const {
    return queue_.empty() ? VTIME_NEVER : queue_.begin()->first.when;
}

vtime Scheduler::second_event_time() const {
    if (queue_.size() < 2) return VTIME_NEVER;
    return std::next(queue_.begin())->first.when;
}

void Scheduler::advance_to(vtime t) {
    while (!queue_.empty() && queue_.begin()->first.when <= t) {
        auto it = queue_.begin();
        Key key = it->first;
        Action action = std::move(it->second);
        queue_.erase(it);
        by_id_.erase(key.seq);
        if (key.when > now_) now_ = key.when;
        action();
    }
    if (t > now_) now_ = t;
}

}  // namespace exboard
