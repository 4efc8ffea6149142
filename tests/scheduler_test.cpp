// The board's event queue: order in virtual time, cancelling, and events that schedule
// events.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "machine/scheduler.h"

namespace exboard {
namespace {

// Checks the event queue by scheduling small recording actions, moving virtual time forward with
// advance_to, and comparing what ran with what was expected. The fixture gives each test a fresh
// scheduler and an empty record, so ids, time and queue contents do not carry over between tests.
// Actions run inside advance_to, and the time they record is the scheduler's clock at that moment,
// so the record shows both order and timing. Queries such as next_event_time and queued then show
// what is left.
struct SchedulerTest : ::testing::Test {
    Scheduler sched;
    std::vector<std::pair<vtime, std::string>> ran;   // (time seen by the event, its name)
    Scheduler::Action note(std::string name) {
        // The name is captured by value because the action outlives this call; now() is read when
        // the event runs, not when it is scheduled.
        return [this, name] { ran.emplace_back(sched.now(), name); };
    }
};

TEST_F(SchedulerTest, TheSecondEventIsTheOneAfterTheNext) {
    EXPECT_EQ(sched.second_event_time(), VTIME_NEVER);
    const auto a = sched.schedule_at(300, note("a"));
    EXPECT_EQ(sched.second_event_time(), VTIME_NEVER);
    sched.schedule_at(500, note("b"));
    EXPECT_EQ(sched.second_event_time(), 500u);
    sched.schedule_at(100, note("c"));
    EXPECT_EQ(sched.second_event_time(), 300u);
    sched.schedule_at(100, note("d"));   // at the same time as the next
    EXPECT_EQ(sched.second_event_time(), 100u);
    // With the event at 300 gone, advancing to 100 runs both events due then and leaves just the
    // one at 500, so there is a next event but no second.
    sched.cancel(a);
    sched.advance_to(100);
    EXPECT_EQ(sched.second_event_time(), VTIME_NEVER);
    EXPECT_EQ(sched.next_event_time(), 500u);
}

TEST_F(SchedulerTest, RunsEventsInTimeOrderWhateverTheOrderTheyWereScheduledIn) {
    sched.schedule_at(300, note("c"));
    sched.schedule_at(100, note("a"));
    sched.schedule_at(200, note("b"));
    EXPECT_EQ(sched.next_event_time(), 100u);
    sched.advance_to(1000);
    const std::vector<std::pair<vtime, std::string>> expected{{100, "a"}, {200, "b"}, {300, "c"}};
    EXPECT_EQ(ran, expected);
    // The clock ends at the target, 1000, not at the time of the last event, 300.
    EXPECT_EQ(sched.now(), 1000u);
    EXPECT_EQ(sched.queued(), 0u);
    EXPECT_EQ(sched.next_event_time(), VTIME_NEVER);
}

TEST_F(SchedulerTest, EventsAtTheSameTimeRunInTheOrderTheyWereScheduled) {
    for (const char* name : {"first", "second", "third", "fourth"}) sched.schedule_at(50, note(name));
    sched.advance_to(50);
    ASSERT_EQ(ran.size(), 4u);
    EXPECT_EQ(ran[0].second, "first");
    EXPECT_EQ(ran[1].second, "second");
    EXPECT_EQ(ran[2].second, "third");
    EXPECT_EQ(ran[3].second, "fourth");
    for (const auto& r : ran) EXPECT_EQ(r.first, 50u);
}

TEST_F(SchedulerTest, AdvanceStopsAtTheTargetAndLeavesLaterEventsQueued) {
    sched.schedule_at(100, note("due"));
    sched.schedule_at(101, note("later"));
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
    sched.schedule_at(10, note("late"));
    EXPECT_EQ(sched.next_event_time(), 500u);
    // The target equals the present time, yet the event still runs: an advance of zero length must
    // not skip what is due now.
    sched.advance_to(500);
    ASSERT_EQ(ran.size(), 1u);
    EXPECT_EQ(ran[0].first, 500u);
}

TEST_F(SchedulerTest, ScheduleInCountsFromThePresent) {
    sched.advance_to(1000);
    sched.schedule_in(25, note("x"));
    EXPECT_EQ(sched.next_event_time(), 1025u);
}

TEST_F(SchedulerTest, CancelledEventNeverRuns) {
    auto keep = sched.schedule_at(10, note("keep"));
    auto drop = sched.schedule_at(20, note("drop"));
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
    auto a = sched.schedule_at(10, note("a"));
    sched.advance_to(10);
    auto b = sched.schedule_at(20, note("b"));
    // Done while b is queued, so that an old id that wrongly matched a newer event would show up
    // in pending(b).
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
    sched.schedule_at(10, [this] {
        ran.emplace_back(sched.now(), "parent");
        sched.schedule_in(5, note("child"));         // due by the target: runs now
        sched.schedule_in(0, note("same-time"));     // after events already queued for 10
        sched.schedule_in(1000, note("too-late"));   // beyond the target: stays queued
    });
    // Queued before the advance starts, so it precedes "same-time", which joins the queue for 10
    // only while the parent runs.
    sched.schedule_at(10, note("sibling"));
    sched.advance_to(100);
    const std::vector<std::pair<vtime, std::string>> expected{
        {10, "parent"}, {10, "sibling"}, {10, "same-time"}, {15, "child"}};
    EXPECT_EQ(ran, expected);
    EXPECT_EQ(sched.now(), 100u);
    // The delay counts from the parent's time, not from the advance's target: 10 + 1000 = 1010,
    // not 1100.
    EXPECT_EQ(sched.next_event_time(), 1010u);
}

TEST_F(SchedulerTest, AnEventCanCancelALaterOne) {
    Scheduler::EventId victim = 0;
    // Captured by reference because the victim's id is known only after the next line; the action
    // reads it at time 10, when it is set.
    sched.schedule_at(10, [&] { sched.cancel(victim); });
    victim = sched.schedule_at(20, note("victim"));
    sched.advance_to(100);
    EXPECT_TRUE(ran.empty());
}

TEST_F(SchedulerTest, AChainOfSelfReschedulingEventsKeepsExactTimes) {
    int count = 0;
    std::function<void()> step = [&] {
        ran.emplace_back(sched.now(), "step");
        // Each delay counts from the running step's own time, giving 3, 10, 17, 24 and 31; the
        // fifth step makes count 5 and ends the chain. The lambda refers to step and count by
        // reference, so both must live until the advance returns.
        if (++count < 5) sched.schedule_in(7, step);
    };
    sched.schedule_at(3, step);
    sched.advance_to(1000);
    ASSERT_EQ(ran.size(), 5u);
    for (int i = 0; i < 5; ++i) EXPECT_EQ(ran[i].first, 3u + 7u * i);
}

}  // namespace
}  // namespace exboard
