// The timer/counter unit: counters worked out from virtual time, outputs as scheduled edges.
// At the default rates one input pulse is four instructions: pulse k comes at time 4k.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "devices/pit8254.h"
#include "machine/scheduler.h"

namespace exboard {
namespace {

struct PitTest : ::testing::Test {
    Scheduler sched;
    TimeConfig time;
    Pit8254 pit{sched, time};
    std::vector<std::pair<vtime, bool>> edges[3];
    std::vector<std::string> unmodelled;

    void SetUp() override {
        for (int n = 0; n < 3; ++n) pit.connect(n, [this, n](bool level) { edges[n].emplace_back(sched.now(), level); });
        for (auto& e : edges) e.clear();
        pit.on_unmodelled = [this](const std::string& what) { unmodelled.push_back(what); };
    }
    void at(vtime t) { sched.advance_to(t); }
    void control(std::uint8_t v) { pit.write(3, v, Origin::Program); }
    void count(int n, std::uint16_t v) {   // LSB then MSB
        pit.write(n, v & 0xFF, Origin::Program);
        pit.write(n, v >> 8, Origin::Program);
    }
    std::uint16_t read16(int n) {
        const std::uint8_t lo = pit.read(n);
        return static_cast<std::uint16_t>(lo | pit.read(n) << 8);
    }
};

TEST_F(PitTest, TheTickIsModeThreeWithTwelveThousandFiveHundred) {
    EXPECT_EQ(pit.pulse_time(1), 4u);
    control(0x36);   // counter 0, LSB then MSB, mode 3, binary
    count(0, 12500);   // loaded on pulse 1 (time 4): high for 6250 pulses, low for 6250
    at(200'004);
    const std::vector<std::pair<vtime, bool>> expected{
        {0, true},   // a control word for mode 3 takes the output high at once
        {4 + 25'000, false}, {4 + 50'000, true}, {4 + 75'000, false}, {4 + 100'000, true},
        {4 + 125'000, false}, {4 + 150'000, true}, {4 + 175'000, false}, {4 + 200'000, true}};
    EXPECT_EQ(edges[0], expected);
    EXPECT_TRUE(edges[1].empty());
}

// Powered on at an instant that is no whole pulse, with counter 0 left as the full range's
// square wave in its low half: the output stays low, and a count written alone takes over at
// the rise `rise_in` pulses from power-on, from which the new wave runs.
TEST_F(PitTest, ACountWrittenIntoTheFirmwaresSquareWaveTakesOverAtItsRise) {
    at(1001);
    pit.power_on(1001);
    for (auto& e : edges) e.clear();
    pit.leave_running(0, 0, 12500);
    EXPECT_FALSE(pit.counter(0).out);
    EXPECT_EQ(pit.counter(0).mode, 3);
    EXPECT_EQ(pit.next_rise_after(0, 1001), 1001u + 50'000);
    count(0, 12500);
    at(1001 + 150'000);
    const std::vector<std::pair<vtime, bool>> expected{
        {1001 + 50'000, true}, {1001 + 75'000, false}, {1001 + 100'000, true}, {1001 + 125'000, false},
        {1001 + 150'000, true}};
    EXPECT_EQ(edges[0], expected);
    EXPECT_EQ(pit.counter(0).count, 12500u);
    // A low half shorter than the wait asked for cannot be left.
    EXPECT_THROW(pit.leave_running(1, 1000, 501), std::invalid_argument);
    EXPECT_THROW(pit.leave_running(1, 1000, 0), std::invalid_argument);
}

TEST_F(PitTest, ModeZeroGoesHighNPlusOnePulsesAfterTheCountAndStays) {
    at(10);   // pulse 2 has come; the count is taken on pulse 3 (time 12)
    control(0x30);
    count(0, 100);
    EXPECT_EQ(pit.counter(0).value, 0u);   // nothing counted yet: the element as it was
    EXPECT_TRUE(pit.counter(0).null_count);
    at(12);
    EXPECT_EQ(pit.counter(0).value, 100u);
    EXPECT_FALSE(pit.counter(0).null_count);
    at(12 + 4 * 99);
    EXPECT_EQ(pit.counter(0).value, 1u);
    EXPECT_FALSE(pit.counter(0).out);
    at(12 + 4 * 100);
    EXPECT_EQ(pit.counter(0).value, 0u);
    EXPECT_TRUE(pit.counter(0).out);
    at(12 + 4 * 101);
    EXPECT_EQ(pit.counter(0).value, 0xFFFFu);   // counting on round the range, the output high
    at(1'000'000);
    const std::vector<std::pair<vtime, bool>> expected{{12 + 400, true}};
    EXPECT_EQ(edges[0], expected);
}

TEST_F(PitTest, ModeTwoIsLowForOnePulseEachPeriod) {
    control(0x74);   // counter 1, both bytes, mode 2
    count(1, 5);     // loaded on pulse 1
    at(4 * 12);
    const std::vector<std::pair<vtime, bool>> expected{
        {0, true}, {4 * 5, false}, {4 * 6, true}, {4 * 10, false}, {4 * 11, true}};
    EXPECT_EQ(edges[1], expected);
}

TEST_F(PitTest, ModeFourStrobesOnceAtTerminalCount) {
    control(0xB8);   // counter 2, both bytes, mode 4
    count(2, 3);
    at(4 * 100);
    const std::vector<std::pair<vtime, bool>> expected{{0, true}, {4 * 4, false}, {4 * 5, true}};
    EXPECT_EQ(edges[2], expected);
}

TEST_F(PitTest, ValuesReadAsTheCountingElementStands) {
    struct Case { const char* what; std::uint8_t control; std::uint16_t count; std::vector<std::uint16_t> values; };
    // The values read at pulses 1, 2, 3, ... after the count is written (it is loaded on pulse 1).
    const Case cases[] = {
        {"mode 0 counts down by one", 0x30, 4, {4, 3, 2, 1, 0, 0xFFFF}},
        {"mode 2 reloads after 1", 0x34, 3, {3, 2, 1, 3, 2, 1, 3}},
        {"mode 3 even counts down by two", 0x36, 6, {6, 4, 2, 6, 4, 2, 6}},
        {"mode 3 odd: one, then twos; three, then twos", 0x36, 5, {5, 4, 2, 5, 2, 5, 4}},
        {"mode 0 in BCD wraps to 9999", 0x31, 0x0002, {0x0002, 0x0001, 0x0000, 0x9999, 0x9998}},
        {"a count of 0 is the full range", 0x34, 0, {0, 0xFFFF, 0xFFFE}},
    };
    for (const Case& c : cases) {
        Scheduler s;
        Pit8254 p{s, time};
        p.write(3, c.control, Origin::Program);
        p.write(0, c.count & 0xFF, Origin::Program);
        p.write(0, c.count >> 8, Origin::Program);
        std::vector<std::uint16_t> seen;
        for (std::size_t k = 1; k <= c.values.size(); ++k) {
            s.advance_to(p.pulse_time(k));
            const std::uint8_t lo = p.read(0);
            seen.push_back(static_cast<std::uint16_t>(lo | p.read(0) << 8));
        }
        EXPECT_EQ(seen, c.values) << c.what;
    }
}

TEST_F(PitTest, TheLatchHoldsItsValueWhileCountingGoesOn) {
    control(0x30);
    count(0, 1000);
    at(4 * 11);                  // pulse 11: 990
    control(0x00);               // latch counter 0
    at(4 * 501);
    control(0x00);               // a second latch before the first is read changes nothing
    EXPECT_EQ(read16(0), 990u);
    EXPECT_EQ(read16(0), 500u);  // the latch gone, reads follow the count again
    // A read of the LSB alone leaves the flip-flop on the MSB, of the live value.
    at(4 * 601);
    EXPECT_EQ(pit.read(0), 400 & 0xFF);
    at(4 * 701);
    EXPECT_EQ(pit.read(0), 300 >> 8);
}

TEST_F(PitTest, ReadBackLatchesStatusThenCount) {
    control(0x72);          // counter 1, both bytes, mode 1: it waits for a gate edge that never comes
    control(0x34);          // counter 0, mode 2
    count(0, 10);
    control(0xC2);          // read back counter 0: count and status
    const std::uint8_t status = pit.read(0);
    EXPECT_EQ(status, Pit8254::STATUS_OUT | Pit8254::STATUS_NULL | 0x34);   // not yet loaded
    at(4 * 3);
    EXPECT_EQ(read16(0), 0u);   // the count latched when the element had not been loaded
    control(0xE2);              // status only
    EXPECT_EQ(pit.read(0), Pit8254::STATUS_OUT | 0x34);
    EXPECT_EQ(read16(0), 8u);   // then the live count
    control(0xD2);              // count only
    at(4 * 5);
    EXPECT_EQ(read16(0), 8u);
}

TEST_F(PitTest, ANewCountInModesTwoAndThreeWaitsForTheEndOfThePeriod) {
    control(0x34);
    count(0, 10);       // lows at pulses 10, 20, ...
    at(4 * 13);
    count(0, 4);        // the period that runs finishes at pulse 21; then 4 a period
    at(4 * 31);
    const std::vector<std::pair<vtime, bool>> mode2{
        {0, true}, {4 * 10, false}, {4 * 11, true}, {4 * 20, false}, {4 * 21, true},
        {4 * 24, false}, {4 * 25, true}, {4 * 28, false}, {4 * 29, true}};
    EXPECT_EQ(edges[0], mode2);

    control(0x76);      // counter 1, mode 3, 8: high 1-4, low 5-8, high from 9 ...
    const vtime base = 4 * 31;   // pulse 31 is now; the count is loaded on pulse 32
    count(1, 8);
    at(base + 4 * 2);   // pulse 33, high
    count(1, 2);        // takes over at the end of the high half, pulse 36: low for one pulse
    at(base + 4 * 12);
    const std::vector<std::pair<vtime, bool>> mode3{
        {4 * 31, true}, {4 * 36, false}, {4 * 37, true}, {4 * 38, false}, {4 * 39, true},
        {4 * 40, false}, {4 * 41, true}, {4 * 42, false}, {4 * 43, true}};
    EXPECT_EQ(edges[1], mode3);
}

TEST_F(PitTest, TheFirstByteOfACountStopsModeZero) {
    control(0x30);
    count(0, 3);
    at(4 * 10);
    ASSERT_TRUE(pit.counter(0).out);
    pit.write(0, 5, Origin::Program);   // LSB only: counting stops, the output low
    EXPECT_FALSE(pit.counter(0).out);
    EXPECT_FALSE(pit.counter(0).counting);
    const std::uint16_t stopped = pit.counter(0).value;
    at(4 * 20);
    EXPECT_EQ(pit.counter(0).value, stopped);
    pit.write(0, 0, Origin::Program);   // MSB: 5, taken on pulse 21, high at 26
    at(4 * 30);
    const std::vector<std::pair<vtime, bool>> expected{{4 * 4, true}, {4 * 10, false}, {4 * 26, true}};
    EXPECT_EQ(edges[0], expected);
}

TEST_F(PitTest, GateTriggeredModesNeverStartAndSaySo) {
    control(0x32);      // mode 1
    count(0, 10);
    control(0x7A);      // counter 1, mode 5
    count(1, 10);
    at(4 * 1000);
    EXPECT_TRUE(pit.counter(0).out);
    EXPECT_FALSE(pit.counter(0).counting);
    EXPECT_FALSE(pit.counter(1).counting);
    ASSERT_EQ(unmodelled.size(), 1u);   // once for the kind, not per counter
    EXPECT_NE(unmodelled[0].find("gate"), std::string::npos) << unmodelled[0];
}

TEST_F(PitTest, TheBoardCanAskWhenTheNextRiseComes) {
    EXPECT_EQ(pit.next_change_time(0), VTIME_NEVER);
    control(0x36);
    count(0, 12500);   // falls at 25004, rises at 50004, 100004, ...
    EXPECT_EQ(pit.next_change_time(0), 25'004u);
    EXPECT_EQ(pit.next_rise_after(0, 0), 50'004u);
    EXPECT_EQ(pit.next_rise_after(0, 60'000), 100'004u);
    at(30'000);
    EXPECT_EQ(pit.next_change_time(0), 50'004u);
    control(0x30);     // mode 0 without a count: the output stays low for ever
    EXPECT_EQ(pit.next_rise_after(0, 30'000), VTIME_NEVER);
    count(0, 10);      // taken on pulse 7501, high at 7511
    EXPECT_EQ(pit.next_rise_after(0, 30'000), 4u * 7511);
}

TEST_F(PitTest, ALongRunStaysInPhaseWithTheInstructionClock) {
    // With a clock that is no whole fraction of the instruction rate (a PC's 1.193182 MHz),
    // pulse k still comes at ceil(k * cpu_ips / clock): ten seconds of a 1 kHz rate do not drift.
    Scheduler s;
    Pit8254 p{s, time, 1'193'182};
    int rises = 0;
    vtime last = 0;
    p.connect(0, [&](bool level) { if (level) { ++rises; last = s.now(); } });
    p.write(3, 0x34, Origin::Program);
    p.write(0, 1193 & 0xFF, Origin::Program);
    p.write(0, 1193 >> 8, Origin::Program);
    s.advance_to(time.cpu_ips * 10);
    // One rise on the control word, then one a period.
    const std::uint64_t periods = (p.pulses_by(time.cpu_ips * 10) - 1) / 1193;
    EXPECT_EQ(static_cast<std::uint64_t>(rises), periods + 1);
    EXPECT_EQ(last, p.pulse_time(1 + periods * 1193));
    EXPECT_THROW((Pit8254{s, time, 0}), std::invalid_argument);
}

}  // namespace
}  // namespace exboard
