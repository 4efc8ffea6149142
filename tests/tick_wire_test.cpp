// The board's tick: counter 0 of the timer unit as an operating system programs it (a square
// wave), carried to IR0 by the tick wire, with its edges at exact virtual times, and each of
// them late by a drawn delay when the wire is given one.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <utility>
#include <vector>

#include "board/tick_wire.h"
#include "devices/pic8259.h"
#include "devices/pit8254.h"
#include "machine/scheduler.h"

namespace exboard {
namespace {

using Edges = std::vector<std::pair<vtime, bool>>;   // (when, level)

struct Tick {
    explicit Tick(TimeConfig t = {}, std::uint32_t clock_hz = Pit8254::DEFAULT_CLOCK_HZ)
        : time(t), pit(sched, time, clock_hz) {
        pit.connect(0, [this](bool level) {
            tmrout0.emplace_back(sched.now(), level);
            wire.tmrout0(level);
        });
    }
    // Counter 0: LSB then MSB, mode 3, binary, `count`.
    void program(std::uint16_t count) {
        pit.write(3, 0x36, Origin::Program);
        pit.write(0, static_cast<std::uint8_t>(count), Origin::Program);
        pit.write(0, static_cast<std::uint8_t>(count >> 8), Origin::Program);
    }
    void advance_to(vtime t) { sched.advance_to(t); }
    // To just before the second rise: the first period, which the control word begins high at
    // once and the count's load lengthens by a pulse, is not recorded; the wave as it goes on is.
    void settle() {
        advance_to(pit.next_rise_after(0, sched.now()) - 1);
        tmrout0.clear();
        ir0.clear();
    }
    std::vector<vtime> times(bool level) const {
        std::vector<vtime> out;
        for (const auto& e : ir0)
            if (e.second == level) out.push_back(e.first);
        return out;
    }

    TimeConfig time;
    Scheduler sched;
    Pit8254 pit;
    Edges tmrout0, ir0;
    TickWire wire{sched, pit, [this](bool level) { ir0.emplace_back(sched.now(), level); }};
};

// 12500 pulses of the 1.25 MHz clock at 5 million instructions a second: 50,000 instructions.
TEST(TickWire, CounterZerosSquareWaveReachesIr0AtExactTimes) {
    Tick t;
    t.program(12500);
    t.settle();
    const std::uint64_t edges_before = t.wire.edges();
    t.advance_to(t.sched.now() + 400'000);
    const std::vector<vtime> rises = t.times(true), falls = t.times(false);
    ASSERT_GE(rises.size(), 7u);
    for (std::size_t k = 1; k < rises.size(); ++k) EXPECT_EQ(rises[k] - rises[k - 1], 50'000u) << k;
    for (vtime f : falls) {
        // Each fall is half a period after the rise before it.
        const auto before = std::upper_bound(rises.begin(), rises.end(), f);
        ASSERT_NE(before, rises.begin());
        EXPECT_EQ(f - *(before - 1), 25'000u);
    }
    EXPECT_EQ(t.ir0, t.tmrout0) << "without a delay the wire passes TMROUT0 on as it is";
    EXPECT_EQ(t.wire.edges() - edges_before, rises.size()) << "rising edges are counted, falling ones not";
    EXPECT_EQ(t.wire.level(), t.ir0.back().second);
}

// 1000 instructions a second and a 300 Hz clock: a count of 100 is 333.33... instructions.
TEST(TickWire, APeriodThatIsNotWholeInstructionsDoesNotDrift) {
    TimeConfig time;
    time.cpu_ips = 1000;
    Tick t(time, 300);
    t.program(100);
    t.settle();
    t.advance_to(t.sched.now() + 20'000);
    const std::vector<vtime> rises = t.times(true);
    ASSERT_GE(rises.size(), 31u);
    for (std::size_t k = 1; k < rises.size(); ++k) {
        const vtime d = rises[k] - rises[k - 1];
        EXPECT_TRUE(d == 333 || d == 334) << k << ": " << d;
    }
    EXPECT_EQ(rises[30] - rises[0], 10'000u) << "thirty periods are exactly ten thousand instructions";
}

// A delay drawn at power-on and at each fall: each rise reaches IR0 that much after TMROUT0's,
// and its fall follows it by the wave's own half period, period after period.
TEST(TickWire, ADelayMovesEachRiseAndItsFallFollows) {
    Tick t;
    t.wire.jitter = [] { return vtime{10}; };
    t.wire.power_on();
    t.program(12500);
    t.settle();
    t.advance_to(t.sched.now() + 300'000);
    std::vector<vtime> out_rises;
    for (const auto& e : t.tmrout0)
        if (e.second) out_rises.push_back(e.first);
    const std::vector<vtime> rises = t.times(true), falls = t.times(false);
    ASSERT_GE(rises.size(), 4u);
    ASSERT_GE(out_rises.size(), rises.size());
    for (std::size_t k = 0; k < rises.size(); ++k) {
        EXPECT_EQ(rises[k], out_rises[k] + 10) << k;
        if (k < falls.size()) EXPECT_EQ(falls[k], rises[k] + 25'000) << k;
    }
}

// While IR0 is high its fall and the rise after it are known in advance, and come then; with a
// delay to draw, the rise after the fall is not known until the fall.
TEST(TickWire, WhileHighTheFallAndTheRiseAfterItAreKnownAndCome) {
    TimeConfig time;
    time.cpu_ips = 5'000'003;   // pulses that are not whole instructions
    Tick t(time);
    t.program(12500);
    t.settle();
    for (int k = 0; k < 5; ++k) {
        t.advance_to(t.wire.next_rise());
        ASSERT_TRUE(t.wire.level()) << k;
        const vtime fall = t.wire.next_fall(), rise = t.wire.rise_after_fall();
        ASSERT_NE(fall, VTIME_NEVER);
        ASSERT_NE(rise, VTIME_NEVER);
        t.ir0.clear();
        t.advance_to(rise);
        const Edges expected{{fall, false}, {rise, true}};
        EXPECT_EQ(t.ir0, expected) << "cycle " << k;
    }
    Tick j;
    j.wire.jitter = [] { return vtime{3}; };
    j.wire.power_on();
    j.program(12500);
    j.settle();
    j.advance_to(j.wire.next_rise());
    ASSERT_TRUE(j.wire.level());
    EXPECT_NE(j.wire.next_fall(), VTIME_NEVER);
    EXPECT_EQ(j.wire.rise_after_fall(), VTIME_NEVER) << "the delay is drawn only at the fall";
}

// Power-on takes IR0 low and counts afresh; a counter with no count makes no tick.
TEST(TickWire, PowerOnTakesIr0LowAndZeroesTheCount) {
    Tick t;
    EXPECT_FALSE(t.wire.running());
    t.program(12500);
    t.advance_to(120'000);
    ASSERT_GT(t.wire.edges(), 0u);
    ASSERT_TRUE(t.wire.running());
    t.advance_to(t.wire.next_rise());
    ASSERT_TRUE(t.wire.level());
    t.wire.power_on();
    EXPECT_EQ(t.wire.edges(), 0u);
    EXPECT_FALSE(t.wire.level());
    EXPECT_EQ(t.ir0.back(), std::make_pair(t.sched.now(), false));
}

TEST(TickWire, EveryRisingEdgeIsOneRequestOnIrqZero) {
    Scheduler sched;
    TimeConfig time;
    Pic8259 pic;
    Pit8254 pit{sched, time};
    TickWire wire{sched, pit, [&](bool level) { pic.set_irq(0, level); }};
    pit.connect(0, [&](bool level) { wire.tmrout0(level); });
    pic.write(1, 0xEE, Origin::Program);
    pit.write(3, 0x36, Origin::Program);
    pit.write(0, 12500 & 0xFF, Origin::Program);
    pit.write(0, 12500 >> 8, Origin::Program);
    // The control word takes TMROUT0 high at once: that first request is taken too.
    if (pic.interrupt_pending()) {
        pic.acknowledge();
        pic.write(0, 0x20, Origin::Program);
    }
    const std::uint64_t before = wire.edges();
    int delivered = 0;
    for (int i = 0; i < 5; ++i) {
        const vtime rise = wire.next_rise();
        sched.advance_to(rise - 1);
        EXPECT_FALSE(pic.interrupt_pending()) << i;
        sched.advance_to(rise);
        ASSERT_TRUE(pic.interrupt_pending()) << i;
        EXPECT_EQ(pic.acknowledge(), 0x08);
        ++delivered;
        // The handler's EOI comes while the line is still high: no second request.
        pic.write(0, 0x20, Origin::Program);
        EXPECT_FALSE(pic.interrupt_pending()) << i;
    }
    EXPECT_EQ(delivered, 5);
    EXPECT_EQ(wire.edges() - before, 5u);
}

}  // namespace
}  // namespace exboard
