// The I/O bus: decoding to devices, splitting wide accesses into byte accesses, unmapped
// ports and the observers.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "machine/io_bus.h"

namespace exboard {
namespace {

// A device that records every byte access and reads back a pattern of its own.
struct RecordingDevice : IoDevice {
    struct Access { bool write; std::uint16_t offset; std::uint8_t value; Origin origin; };
    std::vector<Access> log;
    std::uint8_t tag;
    explicit RecordingDevice(std::uint8_t t) : tag(t) {}
    std::uint8_t read(std::uint16_t offset) override {
        std::uint8_t v = static_cast<std::uint8_t>(tag + offset);
        log.push_back({false, offset, v, Origin::Program});
        return v;
    }
    void write(std::uint16_t offset, std::uint8_t value, Origin origin) override {
        log.push_back({true, offset, value, origin});
    }
};

struct IoBusTest : ::testing::Test {
    IoBus bus;
    RecordingDevice uart{0x10}, pic{0x80};
    std::vector<std::pair<std::uint16_t, bool>> unmapped;
    std::vector<IoAccess> seen;
    void SetUp() override {
        bus.map(0x3F8, 8, &uart, "uart");
        bus.map(0x20, 2, &pic, "pic");
        bus.set_unmapped_reporter([this](std::uint16_t port, bool write) { unmapped.emplace_back(port, write); });
        bus.add_observer([this](const IoAccess& a) { seen.push_back(a); });
    }
};

TEST_F(IoBusTest, ByteAccessesReachTheDeviceAtItsOffset) {
    bus.out(0x3FB, 1, 0x83);
    EXPECT_EQ(bus.in(0x3FD, 1), 0x15u);
    ASSERT_EQ(uart.log.size(), 2u);
    EXPECT_TRUE(uart.log[0].write);
    EXPECT_EQ(uart.log[0].offset, 3);
    EXPECT_EQ(uart.log[0].value, 0x83);
    EXPECT_FALSE(uart.log[1].write);
    EXPECT_EQ(uart.log[1].offset, 5);
    EXPECT_TRUE(pic.log.empty());
}

TEST_F(IoBusTest, SixteenBitWriteIsLowByteAtThePortThenHighByteAtPortPlusOne) {
    bus.out(0x3F8, 2, 0x010D);
    ASSERT_EQ(uart.log.size(), 2u);
    EXPECT_EQ(uart.log[0].offset, 0);
    EXPECT_EQ(uart.log[0].value, 0x0D);
    EXPECT_EQ(uart.log[1].offset, 1);
    EXPECT_EQ(uart.log[1].value, 0x01);
    // The observer sees the instruction as it was, once.
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_TRUE(seen[0].write);
    EXPECT_EQ(seen[0].port, 0x3F8);
    EXPECT_EQ(seen[0].size, 2);
    EXPECT_EQ(seen[0].value, 0x010Du);
}

TEST_F(IoBusTest, WideReadsAreAssembledLittleEndianInAscendingPortOrder) {
    EXPECT_EQ(bus.in(0x3F8, 2), 0x1110u);
    EXPECT_EQ(bus.in(0x3FA, 4), 0x15141312u);
    ASSERT_EQ(uart.log.size(), 6u);
    for (unsigned i = 0; i < 6; ++i) EXPECT_EQ(uart.log[i].offset, i);
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[1].size, 4);
    EXPECT_EQ(seen[1].value, 0x15141312u);
    EXPECT_FALSE(seen[1].write);
}

TEST_F(IoBusTest, AWideAccessMayStraddleTwoDevicesOrAnUnmappedPort) {
    bus.map(0x3F6, 2, &pic, "pic-alias");
    // 0x3F7 is the alias's last port, 0x3F8 the UART's first.
    EXPECT_EQ(bus.in(0x3F7, 2), 0x1081u);
    // 0x3FF is the UART's last port; 0x400 answers nobody.
    EXPECT_EQ(bus.in(0x3FF, 2), 0xFF17u);
    ASSERT_EQ(unmapped.size(), 1u);
    EXPECT_EQ(unmapped[0].first, 0x400);
}

TEST_F(IoBusTest, UnmappedReadsGiveAllOnesAndEachPortIsReportedOncePerDirection) {
    EXPECT_EQ(bus.in(0x60, 1), 0xFFu);
    EXPECT_EQ(bus.in(0x60, 1), 0xFFu);
    EXPECT_EQ(bus.in(0x60, 2), 0xFFFFu);   // 0x60 again, and 0x61 for the first time
    bus.out(0x60, 1, 0x12);                 // a write to the same port is its own report
    bus.out(0x60, 1, 0x34);
    const std::vector<std::pair<std::uint16_t, bool>> expected{{0x60, false}, {0x61, false}, {0x60, true}};
    EXPECT_EQ(unmapped, expected);
    EXPECT_TRUE(uart.log.empty());
    EXPECT_TRUE(pic.log.empty());
    // Every access is still observed, with the value the CPU saw.
    ASSERT_EQ(seen.size(), 5u);
    EXPECT_EQ(seen[2].value, 0xFFFFu);
}

TEST_F(IoBusTest, TheOriginOfAWriteReachesTheDeviceAndTheObserver) {
    bus.out(0x3F8, 1, 'x', Origin::Console);
    bus.out(0x3F8, 1, 'y');
    ASSERT_EQ(uart.log.size(), 2u);
    EXPECT_EQ(uart.log[0].origin, Origin::Console);
    EXPECT_EQ(uart.log[1].origin, Origin::Program);
    EXPECT_EQ(seen[0].origin, Origin::Console);
}

TEST_F(IoBusTest, DeviceNameNamesTheMappingOrNothing) {
    EXPECT_STREQ(bus.device_name(0x3FF), "uart");
    EXPECT_STREQ(bus.device_name(0x21), "pic");
    EXPECT_EQ(bus.device_name(0x22), nullptr);
    EXPECT_EQ(bus.device_name(0x3F7), nullptr);
}

}  // namespace
}  // namespace exboard
