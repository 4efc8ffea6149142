#include "machine/scheduler.h"

#include <iterator>
#include <stdexcept>
#include <string>

namespace exboard {

Scheduler::Kind Scheduler::add_handler(Handler handler) {
    handlers_.push_back(std::move(handler));
    return static_cast<Kind>(handlers_.size() - 1);
}

void Scheduler::remove_handler(Kind kind) {
    if (kind >= handlers_.size()) return;
    handlers_[kind] = nullptr;
    for (auto it = queue_.begin(); it != queue_.end();) {
        if (it->second.kind == kind) {
            by_id_.erase(it->first.seq);
            it = queue_.erase(it);
        } else {
            ++it;
        }
    }
}

Scheduler::EventId Scheduler::schedule_at(vtime when, Kind kind, std::uint64_t arg) {
    if (kind >= handlers_.size() || !handlers_[kind])
        throw std::logic_error("Scheduler: no handler for event kind " + std::to_string(kind));
    if (when < now_) when = now_;
    Key key{when, next_seq_++};
    queue_.emplace(key, Queued{kind, arg});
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
        const Key key = it->first;
        const Queued ev = it->second;
        queue_.erase(it);
        by_id_.erase(key.seq);
        if (key.when > now_) now_ = key.when;
        handlers_[ev.kind](ev.arg);
    }
    if (t > now_) now_ = t;
}

std::vector<Scheduler::Event> Scheduler::events() const {
    std::vector<Event> out;
    out.reserve(queue_.size());
    for (const auto& q : queue_) out.push_back({q.first.when, q.first.seq, q.second.kind, q.second.arg});
    return out;
}

void Scheduler::restore(const State& s) {
    check_restorable(s);
    static_cast<State&>(*this) = s;
}

void Scheduler::check_restorable(const State& s) const {
    for (const auto& q : s.queue_)
        if (q.second.kind >= handlers_.size() || !handlers_[q.second.kind])
            throw std::invalid_argument("Scheduler: the state holds an event of kind " +
                                        std::to_string(q.second.kind) + ", which nothing here handles");
}

}  // namespace exboard
