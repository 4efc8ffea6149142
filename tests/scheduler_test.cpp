// The board's event queue: order in virtual time, cancelling, and events that schedule
// events.
#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "machine/scheduler.h"

namespace exboard {
namespace {

struct SchedulerTest : ::testing::Test {
    Scheduler sched;
    std::vector<std::pair<vtime, std::string>> ran;   // (time seen by the event, its name)
    // The tests' events are of one kind, whose argument picks what the event does.
    std::deque<std::function<void()>> actions;   // a deque: an action may add one while it runs
    const Scheduler::Kind kind = sched.add_handler([this](std::uint64_t i) { actions.at(i)(); });
    std::function<void()> note(std::string name) {
        return [this, name] { ran.emplace_back(sched.now(), name); };
    }
    Scheduler::EventId at(vtime when, std::function<void()> action) {
        actions.push_back(std::move(action));
        return sched.schedule_at(when, kind, actions.size() - 1);
    }
    Scheduler::EventId in(vtime delay, std::function<void()> action) {
        actions.push_back(std::move(action));
        return sched.schedule_in(delay, kind, actions.size() - 1);
    }
};

TEST_F(SchedulerTest, TheSecondEventIsTheOneAfterTheNext) {
    EXPECT_EQ(sched.second_event_time(), VTIME_NEVER);
    const auto a = at(300, note("a"));
    EXPECT_EQ(sched.second_event_time(), VTIME_NEVER);
    at(500, note("b"));
    EXPECT_EQ(sched.second_event_time(), 500u);
    at(100, note("c"));
    EXPECT_EQ(sched.second_event_time(), 300u);
    at(100, note("d"));   // at the same time as the next
    EXPECT_EQ(sched.second_event_time(), 100u);
    sched.cancel(a);
    sched.advance_to(100);
    EXPECT_EQ(sched.second_event_time(), VTIME_NEVER);
    EXPECT_EQ(sched.next_event_time(), 500u);
}

TEST_F(SchedulerTest, RunsEventsInTimeOrderWhateverTheOrderTheyWereScheduledIn) {
    at(300, note("c"));
    at(100, note("a"));
    at(200, note("b"));
    EXPECT_EQ(sched.next_event_time(), 100u);
    sched.advance_to(1000);
    const std::vector<std::pair<vtime, std::string>> expected{{100, "a"}, {200, "b"}, {300, "c"}};
    EXPECT_EQ(ran, expected);
    EXPECT_EQ(sched.now(), 1000u);
    EXPECT_EQ(sched.queued(), 0u);
    EXPECT_EQ(sched.next_event_time(), VTIME_NEVER);
}

TEST_F(SchedulerTest, EventsAtTheSameTimeRunInTheOrderTheyWereScheduled) {
    for (const char* name : {"first", "second", "third", "fourth"}) at(50, note(name));
    sched.advance_to(50);
    ASSERT_EQ(ran.size(), 4u);
    EXPECT_EQ(ran[0].second, "first");
    EXPECT_EQ(ran[1].second, "second");
    EXPECT_EQ(ran[2].second, "third");
    EXPECT_EQ(ran[3].second, "fourth");
    for (const auto& r : ran) EXPECT_EQ(r.first, 50u);
}

TEST_F(SchedulerTest, AdvanceStopsAtTheTargetAndLeavesLaterEventsQueued) {
    at(100, note("due"));
    at(101, note("later"));
    sched.advance_to(100);
    ASSERT_EQ(ran.size(), 1u);
    EXPECT_EQ(ran[0].second, "due");
    EXPECT_EQ(sched.now(), 100u);
    EXPECT_EQ(sched.next_event_time(), 101u);
    sched.advance_to(100);   // advancing to the present runs nothing new
    EXPECT_EQ(ran.size(), 1u);
}

TEST_F(SchedulerTest, TimeNeverGoesBack) {
    sched.advance_to(500);
    sched.advance_to(200);
    EXPECT_EQ(sched.now(), 500u);
    // An event asked for in the past runs at the present time.
    at(10, note("late"));
    EXPECT_EQ(sched.next_event_time(), 500u);
    sched.advance_to(500);
    ASSERT_EQ(ran.size(), 1u);
    EXPECT_EQ(ran[0].first, 500u);
}

TEST_F(SchedulerTest, ScheduleInCountsFromThePresent) {
    sched.advance_to(1000);
    in(25, note("x"));
    EXPECT_EQ(sched.next_event_time(), 1025u);
}

TEST_F(SchedulerTest, CancelledEventNeverRuns) {
    auto keep = at(10, note("keep"));
    auto drop = at(20, note("drop"));
    EXPECT_TRUE(sched.pending(drop));
    sched.cancel(drop);
    EXPECT_FALSE(sched.pending(drop));
    EXPECT_TRUE(sched.pending(keep));
    EXPECT_EQ(sched.queued(), 1u);
    sched.advance_to(100);
    ASSERT_EQ(ran.size(), 1u);
    EXPECT_EQ(ran[0].second, "keep");
    EXPECT_FALSE(sched.pending(keep));
}

TEST_F(SchedulerTest, CancellingWhatRanOrWasCancelledOrNeverExistedDoesNothing) {
    auto a = at(10, note("a"));
    sched.advance_to(10);
    auto b = at(20, note("b"));
    sched.cancel(a);       // already ran
    sched.cancel(0);       // never an id
    sched.cancel(9999);    // never issued
    EXPECT_TRUE(sched.pending(b));
    sched.cancel(b);
    sched.cancel(b);       // twice
    EXPECT_EQ(sched.queued(), 0u);
    sched.advance_to(100);
    EXPECT_EQ(ran.size(), 1u);
}

TEST_F(SchedulerTest, EventsScheduledByEventsRunInTheSameAdvanceWhenDue) {
    at(10, [this] {
        ran.emplace_back(sched.now(), "parent");
        in(5, note("child"));         // due by the target: runs now
        in(0, note("same-time"));     // after events already queued for 10
        in(1000, note("too-late"));   // beyond the target: stays queued
    });
    at(10, note("sibling"));
    sched.advance_to(100);
    const std::vector<std::pair<vtime, std::string>> expected{
        {10, "parent"}, {10, "sibling"}, {10, "same-time"}, {15, "child"}};
    EXPECT_EQ(ran, expected);
    EXPECT_EQ(sched.now(), 100u);
    EXPECT_EQ(sched.next_event_time(), 1010u);
}

TEST_F(SchedulerTest, AnEventCanCancelALaterOne) {
    Scheduler::EventId victim = 0;
    at(10, [&] { sched.cancel(victim); });
    victim = at(20, note("victim"));
    sched.advance_to(100);
    EXPECT_TRUE(ran.empty());
}

TEST_F(SchedulerTest, AChainOfSelfReschedulingEventsKeepsExactTimes) {
    int count = 0;
    std::function<void()> step = [&] {
        ran.emplace_back(sched.now(), "step");
        if (++count < 5) in(7, step);
    };
    at(3, step);
    sched.advance_to(1000);
    ASSERT_EQ(ran.size(), 5u);
    for (int i = 0; i < 5; ++i) EXPECT_EQ(ran[i].first, 3u + 7u * i);
}

// Events are data: each goes to the handler of its kind with its argument, and a copy of the
// queue taken before they ran runs them again, at the same times and in the same order.
TEST_F(SchedulerTest, AStatePutBackRunsTheSameEventsAgain) {
    std::vector<std::string> seen;
    Scheduler::Kind a = 0;
    a = sched.add_handler([&](std::uint64_t arg) {   // each schedules the next, up to 3
        seen.push_back("a" + std::to_string(arg) + "@" + std::to_string(sched.now()));
        if (arg < 3) sched.schedule_in(10, a, arg + 1);
    });
    const Scheduler::Kind b = sched.add_handler([&](std::uint64_t arg) {
        seen.push_back("b" + std::to_string(arg) + "@" + std::to_string(sched.now()));
    });
    sched.schedule_at(30, b, 7);
    sched.schedule_at(20, a, 1);
    const auto cancelled = sched.schedule_at(25, b, 8);
    sched.schedule_at(30, a, 2);
    sched.cancel(cancelled);
    sched.advance_to(5);
    const Scheduler::State saved = sched.state();
    const std::vector<Scheduler::Event> queued = sched.events();
    ASSERT_EQ(queued.size(), 3u);
    EXPECT_EQ(queued[0].when, 20u);
    EXPECT_EQ(queued[0].kind, a);
    EXPECT_EQ(queued[0].arg, 1u);
    EXPECT_EQ(queued[1].kind, b);   // at 30, scheduled before a's
    EXPECT_EQ(queued[1].arg, 7u);
    sched.advance_to(100);
    const std::vector<std::string> first = seen;
    ASSERT_FALSE(first.empty());
    seen.clear();
    sched.restore(saved);
    EXPECT_EQ(sched.now(), 5u);
    EXPECT_EQ(sched.queued(), 3u);
    EXPECT_FALSE(sched.pending(cancelled));
    sched.advance_to(100);
    EXPECT_EQ(seen, first);
    EXPECT_EQ(sched.now(), 100u);
}

TEST_F(SchedulerTest, AKindWhoseOwnerWentAwayHasNoEventsAndTakesNoMore) {
    std::vector<std::uint64_t> seen;
    const Scheduler::Kind gone = sched.add_handler([&](std::uint64_t arg) { seen.push_back(arg); });
    at(15, note("kept"));
    sched.schedule_at(10, gone, 1);
    const Scheduler::State with_it = sched.state();
    sched.remove_handler(gone);
    EXPECT_EQ(sched.queued(), 1u);
    EXPECT_THROW(sched.schedule_at(20, gone, 2), std::logic_error);
    EXPECT_THROW(sched.schedule_at(20, 999, 2), std::logic_error);
    // A state that holds an event nothing here handles is refused whole.
    EXPECT_THROW(sched.restore(with_it), std::invalid_argument);
    EXPECT_EQ(sched.queued(), 1u);
    sched.advance_to(100);
    EXPECT_TRUE(seen.empty());
    ASSERT_EQ(ran.size(), 1u);
    EXPECT_EQ(ran[0].second, "kept");
}

}  // namespace
}  // namespace exboard
