// An interrupt taken by the board (a device's request, or an INT the board serves) enters its
// handler as the 386 does in real mode: FLAGS, CS and IP pushed on SS:SP, IF and TF cleared,
// CS:IP from the vector. Where SP is near the bottom of its segment, the pushes wrap inside it.
// And IF, which decides whether a request is taken, is read right between slices.
#include <gtest/gtest.h>


#include <cstdint>

#include "machine/cpu.h"

namespace exboard {
namespace {

struct EntryCase {
    const char* name;
    std::uint16_t sp;
};

class InterruptEntry : public ::testing::TestWithParam<EntryCase> {};

TEST_P(InterruptEntry, PushesTheFrameAndJumpsThroughTheVector) {
    constexpr std::uint16_t SS = 0x3000, CS = 0x1234, IP = 0x5678, HANDLER_CS = 0xF000, HANDLER_IP = 0x0ABC;
    constexpr std::uint8_t VECTOR = 0x1C;
    // Every flag a program can hold, IF and TF among them; the bits above 15 stay.
    constexpr std::uint16_t FLAGS = 0x0002 | Cpu::FLAG_IF | Cpu::FLAG_TF | Cpu::FLAG_CF | Cpu::FLAG_ZF | 0x0800;
    const EntryCase& c = GetParam();
    Cpu cpu(CpuPorts{});
    cpu.write16(VECTOR * 4u, HANDLER_IP);
    cpu.write16(VECTOR * 4u + 2, HANDLER_CS);
    const std::uint32_t stack = segment_base(SS);
    for (std::uint32_t a = 0; a < 0x10000; a += 2) cpu.write16(stack + a, 0xEEEE);
    cpu.set_reg16(Reg::SS, SS);
    cpu.set_reg16(Reg::SP, c.sp);
    cpu.set_reg32(Reg::EAX, 0x11223344);
    cpu.set_flags(FLAGS);
    cpu.jump(CS, IP);
    ASSERT_TRUE(cpu.interrupts_enabled());

    cpu.enter_interrupt(VECTOR);

    const auto word_at = [&](std::uint16_t offset) {
        return static_cast<std::uint16_t>(cpu.read8(stack + offset) |
                                          cpu.read8(stack + static_cast<std::uint16_t>(offset + 1)) << 8);
    };
    EXPECT_EQ(word_at(static_cast<std::uint16_t>(c.sp - 2)), FLAGS);
    EXPECT_EQ(word_at(static_cast<std::uint16_t>(c.sp - 4)), CS);
    EXPECT_EQ(word_at(static_cast<std::uint16_t>(c.sp - 6)), IP);
    // Nothing else on the stack's segment was written.
    for (std::uint16_t k = 1; k <= 8; ++k) {
        const std::uint16_t below = static_cast<std::uint16_t>(c.sp - 6 - k);
        EXPECT_EQ(cpu.read8(stack + below), 0xEE) << "SS:" << below;
    }
    EXPECT_EQ(cpu.reg16(Reg::SP), static_cast<std::uint16_t>(c.sp - 6));
    EXPECT_EQ(cpu.reg16(Reg::SS), SS);
    EXPECT_EQ(cpu.cs(), HANDLER_CS);
    EXPECT_EQ(cpu.ip(), HANDLER_IP);
    EXPECT_EQ(cpu.flags(), FLAGS & ~(Cpu::FLAG_IF | Cpu::FLAG_TF));
    EXPECT_FALSE(cpu.interrupts_enabled());
    EXPECT_EQ(cpu.reg32(Reg::EAX), 0x11223344u);
}

const EntryCase ENTRY_CASES[] = {
    {"RoomOnTheStack", 0x0100}, {"FrameEndsAtTheSegmentsStart", 0x0006}, {"LastPushWraps", 0x0004},
    {"TwoPushesWrap", 0x0002},  {"AllWrapFromTheTop", 0x0000},          {"OddStackPointer", 0x0101},
};

INSTANTIATE_TEST_SUITE_P(StackPointers, InterruptEntry, ::testing::ValuesIn(ENTRY_CASES),
                         [](const auto& info) { return std::string(info.param.name); });

// IF as the board reads it between slices and after its own writes: each instruction that
// changes it (STI, CLI, POPF) is seen at the end of the slice it ran in, and a write of FLAGS
// from outside at once, however often IF was read before.
TEST(InterruptFlag, IsWhatTheLastInstructionOrWriteLeft) {
    constexpr std::uint16_t CS = 0x1000, SS = 0x2000;
    // sti; cli; sti; pushf; cli; popf; cli; nop
    const std::uint8_t code[] = {0xFB, 0xFA, 0xFB, 0x9C, 0xFA, 0x9D, 0xFA, 0x90};
    const bool after[] = {true, false, true, true, false, true, false, false};
    Cpu cpu(CpuPorts{});
    cpu.write(segment_base(CS), code, sizeof code);
    cpu.set_reg16(Reg::SS, SS);
    cpu.set_reg16(Reg::SP, 0x0100);
    cpu.set_flags(0x0002);
    cpu.jump(CS, 0);
    ASSERT_FALSE(cpu.interrupts_enabled());
    for (std::size_t i = 0; i < sizeof code; ++i) {
        const Cpu::Slice s = cpu.run(1);
        ASSERT_EQ(s.executed, 1u) << "instruction " << i << ": " << s.fault;
        EXPECT_EQ(cpu.interrupts_enabled(), after[i]) << "after instruction " << i;
        EXPECT_EQ(cpu.interrupts_enabled(), (cpu.flags() & Cpu::FLAG_IF) != 0) << "after instruction " << i;
        // The board's own write, and back.
        const std::uint16_t flags = cpu.flags();
        cpu.set_flags(static_cast<std::uint16_t>(flags ^ Cpu::FLAG_IF));
        EXPECT_EQ(cpu.interrupts_enabled(), !after[i]) << "after instruction " << i << " and a write";
        cpu.set_flags(flags);
        EXPECT_EQ(cpu.interrupts_enabled(), after[i]) << "after instruction " << i << " and two writes";
    }
}

}  // namespace
}  // namespace exboard
