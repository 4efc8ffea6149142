// The board's register names reach the registers the program sees: each one read after a
// program set it, and each one set from outside and then stored by the program.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "machine/cpu.h"

namespace exboard {
namespace {

// Both tests load their program at offset 0 of this segment and jump there, so it is also the
// value CS must show.
constexpr std::uint16_t CODE = 0x1000;

// wide picks the accessor, reg32 or reg16; a 16-bit result is zero-extended before it is compared
// with value.
struct Expected { const char* name; Reg reg; bool wide; std::uint32_t value; };

TEST(Registers, EachNameReadsTheRegisterTheProgramWrote) {
    std::vector<std::uint8_t> code;
    // mov ax, imm16 / mov sreg, ax, for DS, ES, FS, GS and SS (ModRM reg field 3, 0, 4, 5, 2).
    const std::pair<std::uint8_t, std::uint16_t> segments[] = {{3, 0x1234}, {0, 0x2345}, {4, 0x3456}, {5, 0x4567}, {2, 0x5678}};
    // The segment registers come first because each load passes through AX; loaded after the
    // general registers, they would destroy the value expected in EAX.
    for (const auto& [field, value] : segments) {
        code.insert(code.end(), {0xB8, static_cast<std::uint8_t>(value), static_cast<std::uint8_t>(value >> 8)});
        // 0xC0 selects the register form with AX as source, and field goes in bits 3 to 5: DS,
        // field 3, gives 0xD8.
        code.insert(code.end(), {0x8E, static_cast<std::uint8_t>(0xC0 | field << 3)});
    }
    // mov r32, imm32 for EAX..EDI in encoding order: 11110001h, 22220002h, ...
    for (std::uint8_t r = 0; r < 8; ++r)
        code.insert(code.end(), {0x66, static_cast<std::uint8_t>(0xB8 + r), static_cast<std::uint8_t>(r + 1), 0x00,
                                 static_cast<std::uint8_t>(0x11 * (r + 1)), static_cast<std::uint8_t>(0x11 * (r + 1))});
    code.push_back(0xF9);   // stc
    // Two instructions per segment register, eight general loads and the stc: 2 * 5 + 8 + 1 = 19.
    const std::uint64_t instructions = 2 * std::size(segments) + 8 + 1;

    Cpu cpu(CpuPorts{});
    cpu.write(segment_base(CODE), code.data(), code.size());
    cpu.jump(CODE, 0);
    const Cpu::Slice s = cpu.run(instructions);
    ASSERT_EQ(s.executed, instructions) << s.fault;

    // & binds tighter than |, so this keeps the upper half of the product and puts r + 1 below it:
    // r = 7 gives 0x88888888, then 0x88880008. The halves differ, so a 16-bit name that read the
    // upper half would fail.
    const auto gpr = [](unsigned r) { return 0x11111111u * (r + 1) & 0xFFFF0000u | (r + 1); };
    const Expected expected[] = {
        {"EAX", Reg::EAX, true, gpr(0)}, {"ECX", Reg::ECX, true, gpr(1)}, {"EDX", Reg::EDX, true, gpr(2)},
        {"EBX", Reg::EBX, true, gpr(3)}, {"ESP", Reg::ESP, true, gpr(4)}, {"EBP", Reg::EBP, true, gpr(5)},
        {"ESI", Reg::ESI, true, gpr(6)}, {"EDI", Reg::EDI, true, gpr(7)},
        {"AX", Reg::AX, false, 1}, {"CX", Reg::CX, false, 2}, {"DX", Reg::DX, false, 3}, {"BX", Reg::BX, false, 4},
        {"SP", Reg::SP, false, 5}, {"BP", Reg::BP, false, 6}, {"SI", Reg::SI, false, 7}, {"DI", Reg::DI, false, 8},
        {"DS", Reg::DS, false, 0x1234}, {"ES", Reg::ES, false, 0x2345}, {"FS", Reg::FS, false, 0x3456},
        {"GS", Reg::GS, false, 0x4567}, {"SS", Reg::SS, false, 0x5678}, {"CS", Reg::CS, false, CODE},
        {"IP", Reg::IP, false, static_cast<std::uint32_t>(code.size())},
        {"EIP", Reg::EIP, true, static_cast<std::uint32_t>(code.size())},
    };
    // The program never branches and starts at offset 0, so IP must equal its length: 25 + 48 + 1
    // = 74 bytes.
    for (const Expected& e : expected) {
        const std::uint32_t got = e.wide ? cpu.reg32(e.reg) : cpu.reg16(e.reg);
        EXPECT_EQ(got, e.value) << e.name;
    }
    // Only carry has a known value here, set by the closing stc; the whole of FLAGS is just
    // compared with flags().
    EXPECT_TRUE(cpu.reg16(Reg::FLAGS) & Cpu::FLAG_CF);
    EXPECT_TRUE(cpu.reg32(Reg::EFLAGS) & Cpu::FLAG_CF);
    EXPECT_EQ(cpu.reg16(Reg::FLAGS), cpu.flags());
}

TEST(Registers, EachNameSetsTheRegisterTheProgramStores) {
    constexpr std::uint16_t DATA = 0x3000, SLOTS = 0x0200;
    std::vector<std::uint8_t> code;
    // mov [SLOTS + 4r], r32 for EAX..EDI; mov [SLOTS + 40h + 2s], sreg for ES, CS, SS, DS, FS, GS.
    for (std::uint8_t r = 0; r < 8; ++r) {
        const std::uint16_t at = SLOTS + 4 * r;
        // The 0x66 prefix makes the store 32 bits wide, and r/m 6 with mod 0 means a bare 16-bit
        // address, low byte first. ECX, r = 1, becomes 66 89 0E 04 02, a store at 0x0204.
        code.insert(code.end(), {0x66, 0x89, static_cast<std::uint8_t>(r << 3 | 6), static_cast<std::uint8_t>(at),
                                 static_cast<std::uint8_t>(at >> 8)});
    }
    for (std::uint8_t sr = 0; sr < 6; ++sr) {
        const std::uint16_t at = SLOTS + 0x40 + 2 * sr;
        // No prefix here: a segment register is stored as one word, so the slots are 2 apart, from
        // 0x0240 to 0x024A.
        code.insert(code.end(), {0x8C, static_cast<std::uint8_t>(sr << 3 | 6), static_cast<std::uint8_t>(at),
                                 static_cast<std::uint8_t>(at >> 8)});
    }
    Cpu cpu(CpuPorts{});
    cpu.write(segment_base(CODE), code.data(), code.size());
    const Reg gprs[] = {Reg::EAX, Reg::ECX, Reg::EDX, Reg::EBX, Reg::ESP, Reg::EBP, Reg::ESI, Reg::EDI};
    // Each register gets its own pattern, such as 0xA1010101 for ECX, so two swapped names would
    // show. ESP can hold one too, as the program never uses the stack.
    for (unsigned r = 0; r < 8; ++r) cpu.set_reg32(gprs[r], 0xA0000000u + 0x01010101u * r);
    // The order is the encoding order used for sr above; the index ties each name to its slot.
    const Reg segments[] = {Reg::ES, Reg::CS, Reg::SS, Reg::DS, Reg::FS, Reg::GS};
    // DS has to be DATA, since the stores go through it and the results are read back from that
    // segment.
    const std::uint16_t values[] = {0x0E50, CODE, 0x055A, DATA, 0x0F5A, 0x065A};
    // CS is left out because the jump below sets it, to the same CODE that values expects.
    for (unsigned s = 0; s < 6; ++s)
        if (segments[s] != Reg::CS) cpu.set_reg16(segments[s], values[s]);
    cpu.jump(CODE, 0);
    // Eight general stores and six segment stores, with nothing after them to run.
    const Cpu::Slice s = cpu.run(14);
    ASSERT_EQ(s.executed, 14u) << s.fault;
    for (unsigned r = 0; r < 8; ++r) {
        std::uint32_t stored = 0;
        cpu.read(segment_base(DATA) + SLOTS + 4 * r, &stored, 4);
        EXPECT_EQ(stored, 0xA0000000u + 0x01010101u * r) << "general register " << r;
    }
    for (unsigned sr = 0; sr < 6; ++sr)
        EXPECT_EQ(cpu.read16(segment_base(DATA) + SLOTS + 0x40 + 2 * sr), values[sr]) << "segment register " << sr;
}

}  // namespace
}  // namespace exboard
