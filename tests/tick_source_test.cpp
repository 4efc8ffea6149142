// The tick source: a square wave on IRQ0 with its edges at exact virtual times.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "devices/pic8259.h"
#include "devices/tick_source.h"
#include "machine/scheduler.h"

namespace exboard {
namespace {

// The order of the members matters: tick is built from sched and time, and its callback writes to
// edges, so all three are declared before it and outlive it. The tests change time after tick
// exists, and start() has to go by the changed values.
struct TickTest : ::testing::Test {
    Scheduler sched;
    TimeConfig time;
    std::vector<std::pair<vtime, bool>> edges;   // (when, level)
    TickSource tick{sched, time, [this](bool level) { edges.emplace_back(sched.now(), level); }};
};

// The line is high for half of each 50,000 period, so a fall comes 25,000 after its rise.
// advance_to() includes events due exactly at its target, which is why the rise at 200,000 is
// there and the count is 4.
TEST_F(TickTest, EdgesComeAtExactTimesAtTheDefaultRate) {
    ASSERT_EQ(time.tick_period(), 50'000u);
    tick.start();
    EXPECT_EQ(tick.next_rise(), 50'000u);
    sched.advance_to(200'000);
    const std::vector<std::pair<vtime, bool>> expected{
        {50'000, true}, {75'000, false}, {100'000, true}, {125'000, false},
        {150'000, true}, {175'000, false}, {200'000, true}};
    EXPECT_EQ(edges, expected);
    EXPECT_EQ(tick.edges(), 4u);
    EXPECT_TRUE(tick.level());
}

TEST_F(TickTest, EdgesCountsRisingEdgesOnly) {
    tick.start();
    // One short of the tenth rise at 500,000. The later step to 525,000 lands on a fall, which
    // must leave the count alone.
    sched.advance_to(10 * 50'000 - 1);
    EXPECT_EQ(tick.edges(), 9u);
    sched.advance_to(10 * 50'000);
    EXPECT_EQ(tick.edges(), 10u);
    sched.advance_to(10 * 50'000 + 25'000);
    EXPECT_EQ(tick.edges(), 10u);
    EXPECT_FALSE(tick.level());
}

TEST_F(TickTest, FirstRiseIsOnePeriodAfterStart) {
    sched.advance_to(1234);
    tick.start();
    sched.advance_to(1234 + 50'000 - 1);
    EXPECT_TRUE(edges.empty());
    sched.advance_to(1234 + 50'000);
    ASSERT_EQ(edges.size(), 1u);
    EXPECT_EQ(edges[0], std::make_pair(vtime{51'234}, true));
}

TEST_F(TickTest, APeriodThatIsNotWholeInstructionsDoesNotDrift) {
    time.cpu_ips = 1000;
    time.tick_hz = 3;   // 333.33... instructions a tick
    tick.start();
    sched.advance_to(3000);
    std::vector<vtime> rises, falls;
    for (const auto& e : edges) (e.second ? rises : falls).push_back(e.first);
    // Rise k is due at k * 1000 / 3 rounded down, worked out afresh from the start: the ninth
    // comes at 3000, where adding a rounded 333 nine times would give 2997. Each fall lies midway
    // between the rounded rises, again rounded down: (333 + 666) / 2 gives 499 and (666 + 1000) /
    // 2 gives 833.
    EXPECT_EQ(rises, (std::vector<vtime>{333, 666, 1000, 1333, 1666, 2000, 2333, 2666, 3000}));
    EXPECT_EQ(falls, (std::vector<vtime>{499, 833, 1166, 1499, 1833, 2166, 2499, 2833}));
}

TEST_F(TickTest, StopTakesTheLineLowAndARestartBeginsAFreshPeriod) {
    tick.start();
    sched.advance_to(60'000);   // high since 50,000
    tick.stop();
    EXPECT_FALSE(tick.level());
    EXPECT_FALSE(tick.running());
    EXPECT_EQ(tick.next_rise(), VTIME_NEVER);
    EXPECT_EQ(edges.back(), std::make_pair(vtime{60'000}, false));
    sched.advance_to(500'000);
    // One rise and the fall made by stop(); nothing more may come while the source is stopped.
    EXPECT_EQ(edges.size(), 2u);
    tick.start();
    sched.advance_to(550'000);
    EXPECT_EQ(edges.back(), std::make_pair(vtime{550'000}, true));
    // The count runs on across stop() and start(): one rise at 50,000 and one at 550,000. Only
    // reset() is expected to zero it.
    EXPECT_EQ(tick.edges(), 2u);
    tick.stop();
    tick.stop();   // stopping twice reports nothing more
    EXPECT_EQ(edges.size(), 4u);
}

TEST_F(TickTest, StartingARunningSourceChangesNothing) {
    tick.start();
    sched.advance_to(30'000);
    // If this began a new period, the first rise would move to 80,000 and only one would have come
    // by 100,000.
    tick.start();
    sched.advance_to(100'000);
    EXPECT_EQ(tick.edges(), 2u);
    EXPECT_EQ(edges.front().first, 50'000u);
}

TEST_F(TickTest, ResetStopsAndZeroesTheCount) {
    tick.start();
    sched.advance_to(120'000);
    tick.reset();
    EXPECT_EQ(tick.edges(), 0u);
    EXPECT_FALSE(tick.running());
    // The pending edge must leave the scheduler too, or it would still fire after the reset.
    EXPECT_EQ(sched.queued(), 0u);
}

TEST_F(TickTest, JitterMovesEachRisingEdgeAndItsFallFollows) {
    // The function is given the time without earlier jitter, so shifts don't add up: 50,000
    // becomes 50,010 and 100,000 becomes 100,020. Each fall stays 25,000 after the rise as moved.
    tick.jitter = [](vtime nominal) { return nominal + (nominal / 50'000) * 10; };
    tick.start();
    sched.advance_to(160'000);
    const std::vector<std::pair<vtime, bool>> expected{
        {50'010, true}, {75'010, false}, {100'020, true}, {125'020, false}, {150'030, true}};
    EXPECT_EQ(edges, expected);
}

// While the line is high, when it falls and when it rises after that are known in advance,
// and they are when the edges come; not while it is low, stopped, or with jitter to draw.
TEST_F(TickTest, WhileHighTheFallAndTheRiseAfterItAreKnownAndCome) {
    time.cpu_ips = 5'000'003;   // a period that is not a whole number of instructions
    tick.start();
    EXPECT_EQ(tick.next_fall(), VTIME_NEVER);
    EXPECT_EQ(tick.rise_after_fall(), VTIME_NEVER);
    for (int k = 0; k < 5; ++k) {
        sched.advance_to(tick.next_rise());
        // Both times are read while the line is high, before the clock moves; the edges recorded
        // up to the predicted rise must then be exactly these two.
        const vtime fall = tick.next_fall(), rise = tick.rise_after_fall();
        edges.clear();
        sched.advance_to(rise);
        const std::vector<std::pair<vtime, bool>> expected{{fall, false}, {rise, true}};
        EXPECT_EQ(edges, expected) << "cycle " << k;
    }
    tick.stop();
    EXPECT_EQ(tick.next_fall(), VTIME_NEVER);
    EXPECT_EQ(tick.rise_after_fall(), VTIME_NEVER);
    tick.jitter = [](vtime nominal) { return nominal + 3; };
    tick.start();
    sched.advance_to(tick.next_rise());
    EXPECT_NE(tick.next_fall(), VTIME_NEVER);
    EXPECT_EQ(tick.rise_after_fall(), VTIME_NEVER) << "the jitter is drawn only at the fall";
}

TEST_F(TickTest, JitterIntoThePastMeansNow) {
    // The first rise would be due at 50,007, but a time already gone by is taken as the present,
    // 7.
    tick.jitter = [](vtime) { return vtime{0}; };
    sched.advance_to(7);
    tick.start();
    sched.advance_to(7);
    ASSERT_FALSE(edges.empty());
    EXPECT_EQ(edges[0], std::make_pair(vtime{7}, true));
}

// At zero there is no period to compute, and above the instruction rate a period would be shorter
// than one instruction. A refused start() must leave the source stopped.
TEST_F(TickTest, ARateOfZeroOrAboveTheInstructionRateIsRefusedByName) {
    for (std::uint32_t hz : {0u, 5'000'001u}) {
        time.tick_hz = hz;
        try {
            tick.start();
            FAIL() << hz << " Hz was accepted";
        } catch (const std::invalid_argument& e) {
            EXPECT_NE(std::string(e.what()).find(std::to_string(hz) + " Hz"), std::string::npos) << e.what();
        }
        EXPECT_FALSE(tick.running());
    }
}

TEST(TickOnPicTest, EveryRisingEdgeIsOneRequestOnIrqZero) {
    Scheduler sched;
    TimeConfig time;
    Pic8259 pic;
    TickSource tick{sched, time, [&](bool level) { pic.set_irq(0, level); }};
    // Port 1 takes the interrupt mask, where a clear bit lets a line through; 0xEE has bits 0 and
    // 4 clear, so IRQ0 is open.
    pic.write(1, 0xEE, Origin::Program);
    tick.start();
    int delivered = 0;
    for (int i = 1; i <= 5; ++i) {
        // One instruction before each rise nothing may be pending, which shows that the request
        // comes from the edge itself and not from what the previous cycle left.
        sched.advance_to(i * time.tick_period() - 1);
        EXPECT_FALSE(pic.interrupt_pending()) << i;
        sched.advance_to(i * time.tick_period());
        ASSERT_TRUE(pic.interrupt_pending()) << i;
        EXPECT_EQ(pic.acknowledge(), 0x08);
        ++delivered;
        // The handler's EOI comes while the line is still high: no second request.
        pic.write(0, 0x20, Origin::Program);
        EXPECT_FALSE(pic.interrupt_pending()) << i;
    }
    EXPECT_EQ(delivered, 5);
    EXPECT_EQ(tick.edges(), 5u);
}

}  // namespace
}  // namespace exboard
