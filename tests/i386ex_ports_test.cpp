// The 386 EX I/O-port unit: reset values, stored registers, the pin reads, the LED on P3.6
// and the time-stamped write log.
#include <gtest/gtest.h>

#include <vector>

#include "devices/i386ex_ports.h"
#include "machine/io_bus.h"
#include "machine/scheduler.h"

namespace exboard {
namespace {

using P = I386exPortUnit;

struct PortUnitTest : ::testing::Test {
    Scheduler sched;
    P ports{sched};
    IoBus bus;
    std::vector<std::pair<vtime, bool>> led;   // (when, lit) at each change
    std::vector<P::Write> writes;               // every write the unit was told of
    void SetUp() override {
        bus.map(P::BASE, P::SIZE, &ports, "port unit");
        ports.on_led_change = [this](bool lit) { led.emplace_back(sched.now(), lit); };
        ports.on_write = [this](const P::Write& w) { writes.push_back(w); };
    }
    void out(std::uint16_t port, std::uint8_t value) { bus.out(port, 1, value); }
    std::uint8_t in(std::uint16_t port) { return static_cast<std::uint8_t>(bus.in(port, 1)); }
    // The program's board set-up, in its order.
    void board_init() {
        out(P::P1CFG, 0x00);
        out(P::P1DIR, 0xEB);
        out(P::P2DIR, 0x7F);
        out(P::P3CFG, 0x3E);
        out(P::P3DIR, 0xBF);
        out(P::P3LTC, 0xBF);
    }
};

TEST_F(PortUnitTest, ResetValues) {
    struct Reg { std::uint16_t port; std::uint8_t value; const char* name; };
    const Reg table[] = {
        {P::P1CFG, 0x00, "P1CFG"}, {P::P2CFG, 0x00, "P2CFG"}, {P::P3CFG, 0x00, "P3CFG"},
        {P::PINCFG, 0x00, "PINCFG"},
        {P::P1DIR, 0xFF, "P1DIR"}, {P::P2DIR, 0xFF, "P2DIR"}, {P::P3DIR, 0xFF, "P3DIR"},
        {P::P1LTC, 0xFF, "P1LTC"}, {P::P2LTC, 0xFF, "P2LTC"}, {P::P3LTC, 0xFF, "P3LTC"},
        {P::P1PIN, 0xFF, "P1PIN"}, {P::P2PIN, 0xFF, "P2PIN"}, {P::P3PIN, 0xFF, "P3PIN"},
        {0xF830, 0x00, "a register without a model"},
    };
    for (const auto& r : table) EXPECT_EQ(in(r.port), r.value) << r.name;
    EXPECT_FALSE(ports.led_lit());
    EXPECT_TRUE(writes.empty()) << "reads are not logged";
    EXPECT_TRUE(led.empty());
}

// The latch resets to 0xFF, so between the P3DIR write that makes P3.6 an output and the
// latch write that clears its bit the LED is lit, as it would be on the board.
TEST_F(PortUnitTest, BoardSetUpIsLoggedInOrderWithTimesAndLeavesTheLedDark) {
    const std::uint16_t order[] = {P::P1CFG, P::P1DIR, P::P2DIR, P::P3CFG, P::P3DIR, P::P3LTC};
    const std::uint8_t values[] = {0x00, 0xEB, 0x7F, 0x3E, 0xBF, 0xBF};
    for (int i = 0; i < 6; ++i) {
        sched.advance_to(1000 + 10 * i);
        out(order[i], values[i]);
    }
    ASSERT_EQ(writes.size(), 6u);
    for (int i = 0; i < 6; ++i) {
        EXPECT_EQ(writes[i].when, vtime(1000 + 10 * i)) << i;
        EXPECT_EQ(writes[i].port, order[i]) << i;
        EXPECT_EQ(writes[i].value, values[i]) << i;
        EXPECT_EQ(in(order[i]), values[i]) << "register reads back at " << std::hex << order[i];
    }
    EXPECT_FALSE(ports.led_lit());
    const std::vector<std::pair<vtime, bool>> blink{{1040, true}, {1050, false}};
    EXPECT_EQ(led, blink);
}

TEST_F(PortUnitTest, TogglingTheLatchLightsAndDarkensTheLedAtTheWritesTimes) {
    board_init();
    led.clear();
    sched.advance_to(5000);
    out(P::P3LTC, 0xFF);
    sched.advance_to(6000);
    out(P::P3LTC, 0xBF);
    sched.advance_to(7000);
    out(P::P3LTC, 0xFF);
    const std::vector<std::pair<vtime, bool>> expected{{5000, true}, {6000, false}, {7000, true}};
    EXPECT_EQ(led, expected);
    EXPECT_TRUE(ports.led_lit());
}

TEST_F(PortUnitTest, LedIsReportedOnlyWhenItChanges) {
    board_init();
    led.clear();
    out(P::P3LTC, 0xFF);
    out(P::P3LTC, 0xFF);
    out(P::P3LTC, 0x7F);   // another bit of the latch: still lit
    out(P::P3CFG, 0xBF);   // other pins to peripherals: still lit
    out(P::P3DIR, 0x00);   // other pins to outputs: still lit
    EXPECT_EQ(led.size(), 1u);
}

struct LedCase { std::uint8_t cfg, dir, ltc; bool lit; };

struct PortUnitLedTest : PortUnitTest, ::testing::WithParamInterface<LedCase> {};

TEST_P(PortUnitLedTest, LedTruthTableOverBitSix) {
    const LedCase& c = GetParam();
    // Every order of writing the three registers ends in the same LED state.
    const std::uint16_t orders[][3] = {{P::P3CFG, P::P3DIR, P::P3LTC}, {P::P3LTC, P::P3DIR, P::P3CFG},
                                       {P::P3DIR, P::P3LTC, P::P3CFG}};
    for (const auto& order : orders) {
        ports.reset();
        for (std::uint16_t port : order)
            out(port, port == P::P3CFG ? c.cfg : port == P::P3DIR ? c.dir : c.ltc);
        EXPECT_EQ(ports.led_lit(), c.lit) << std::hex << "CFG " << int(c.cfg) << " DIR " << int(c.dir)
                                          << " LTC " << int(c.ltc);
        EXPECT_EQ(led.empty() ? false : led.back().second, c.lit);
    }
}

INSTANTIATE_TEST_SUITE_P(Led, PortUnitLedTest, ::testing::Values(
    // bit 6 of CFG, DIR, LTC; the other bits set against the lit case's values
    LedCase{0x00, 0x00, 0x40, true},
    LedCase{0xBF, 0xBF, 0xFF, true},
    LedCase{0x3E, 0xBF, 0xFF, true},     // the program's set-up with the latch bit set
    LedCase{0x3E, 0xBF, 0xBF, false},    // the program's set-up as it leaves it
    LedCase{0x40, 0x00, 0x40, false},    // P3.6 given to its peripheral
    LedCase{0x00, 0x40, 0x40, false},    // P3.6 an input
    LedCase{0x00, 0x00, 0x00, false},
    LedCase{0x40, 0x40, 0x40, false},
    LedCase{0x40, 0x40, 0xBF, false},
    LedCase{0xFF, 0xFF, 0xFF, false}));

TEST_F(PortUnitTest, LedFollowsTheLatchWriteNotAnyRead) {
    board_init();
    led.clear();
    out(P::P3LTC, 0xFF);
    ASSERT_TRUE(ports.led_lit());
    in(P::P3LTC);
    in(P::P3PIN);
    out(P::P3PIN, 0x00);   // the pin register is read-only: the pin keeps the latch
    EXPECT_TRUE(ports.led_lit());
    EXPECT_EQ(in(P::P3PIN), 0xFF);
    EXPECT_EQ(led.size(), 1u);
}

TEST_F(PortUnitTest, PinReadsShowTheLatchOnPortPinsAndOnesOnPeripheralPins) {
    board_init();   // P3CFG 0x3E: P3.1-P3.5 peripheral; latch 0xBF
    EXPECT_EQ(in(P::P3PIN), 0xBF);
    out(P::P3LTC, 0x00);
    EXPECT_EQ(in(P::P3PIN), 0x3E);
    out(P::P1LTC, 0x5A);
    EXPECT_EQ(in(P::P1PIN), 0x5A);   // P1CFG 0: all port pins
    out(P::P2CFG, 0xF0);
    out(P::P2LTC, 0x00);
    EXPECT_EQ(in(P::P2PIN), 0xF0);
    EXPECT_EQ(ports.pin_levels(2), 0xF0);
    EXPECT_THROW(ports.pin_levels(4), std::out_of_range);
}

TEST_F(PortUnitTest, OtherRegistersOfTheRangeAreStoredAndLogged) {
    out(0xF830, 0x12);
    out(0xF8FF, 0x34);
    out(P::P1LTC, 0x56);
    out(P::PINCFG, 0x21);
    EXPECT_EQ(in(0xF830), 0x12);
    EXPECT_EQ(in(0xF8FF), 0x34);
    EXPECT_EQ(in(P::P1LTC), 0x56);
    EXPECT_EQ(in(P::PINCFG), 0x21);
    EXPECT_EQ(writes.size(), 4u);
}

TEST_F(PortUnitTest, ASixteenBitWriteIsTwoLoggedByteWrites) {
    bus.out(P::P3LTC, 2, 0xFFBF);
    ASSERT_EQ(writes.size(), 2u);
    EXPECT_EQ(writes[0].port, P::P3LTC);
    EXPECT_EQ(writes[0].value, 0xBF);
    EXPECT_EQ(writes[1].port, P::P3LTC + 1);
    EXPECT_EQ(writes[1].value, 0xFF);
    EXPECT_EQ(ports.reg(P::P3LTC), 0xBF);
}

TEST_F(PortUnitTest, ResetDarkensALitLedAndIsNoWrite) {
    board_init();
    led.clear();
    out(P::P3LTC, 0xFF);
    const std::size_t written = writes.size();
    ports.reset();
    EXPECT_FALSE(ports.led_lit());
    ASSERT_EQ(led.size(), 2u);
    EXPECT_FALSE(led.back().second);
    EXPECT_EQ(writes.size(), written);
    EXPECT_EQ(in(P::P3DIR), 0xFF);
}

}  // namespace
}  // namespace exboard
