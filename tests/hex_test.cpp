// The hex people read: padded to the digits asked for, never cut short, upper case.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "machine/hex.h"

namespace exboard {
namespace {

TEST(Hex, PadsToTheDigitsAskedAndKeepsTheRest) {
    struct Case {
        std::uint32_t value;
        int digits;
        const char* text;
    };
    for (const Case& c : std::vector<Case>{{0, 0, "0"},
                                           {0, 2, "00"},
                                           {0xC, 2, "0C"},
                                           {0xAB, 2, "AB"},
                                           {0x1C, 4, "001C"},
                                           {0x12345, 4, "12345"},
                                           {0x9FFFF, 5, "9FFFF"},
                                           {0x80000011, 8, "80000011"},
                                           {0xFFFFFFFF, 2, "FFFFFFFF"}})
        EXPECT_EQ(hex(c.value, c.digits), c.text) << c.value << " in " << c.digits;
}

TEST(Hex, FarPointersAndBytes) {
    EXPECT_EQ(hex_far(0, 0), "0000:0000");
    EXPECT_EQ(hex_far(0xF000, 0x1C), "F000:001C");
    const std::uint8_t bytes[] = {0x0F, 0x0B, 0xCD, 0x00};
    EXPECT_EQ(hex_bytes(bytes, 4), "0F 0B CD 00");
    EXPECT_EQ(hex_bytes(bytes, 1), "0F");
    EXPECT_EQ(hex_bytes(bytes, 0), "");
}

}  // namespace
}  // namespace exboard
