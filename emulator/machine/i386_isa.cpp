#include "machine/i386_isa.h"

namespace exboard::i386_isa {

namespace {

bool is_prefix(std::uint8_t b) {
    switch (b) {
        case 0x26: case 0x2E: case 0x36: case 0x3E: case 0x64: case 0x65:   // segments
        case 0x66: case 0x67:                                                 // operand, address size
        case 0xF0: case 0xF2: case 0xF3:                                      // lock, repeat
            return true;
        default:
            return false;
    }
}

// The 0F map of the 386, by second byte: 1 where the 386 has an instruction (some of them
// looked at further below), 0 where it raises invalid opcode.
constexpr std::uint8_t MAP_0F[256] = {
    // 0F 00..0F: group 6, group 7, LAR, LSL, -, -, CLTS, LOADALL, then nothing
    1, 1, 1, 1, 0, 0, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0,
    // 0F 10..1F
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
    // 0F 20..2F: MOV CRn, DRn, TRn
    1, 1, 1, 1, 1, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0,
    // 0F 30..7F: nothing (MSRs, RDTSC, CMOVcc, MMX and later)
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
    // 0F 80..8F: Jcc rel16/32
    1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1,
    // 0F 90..9F: SETcc
    1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1,
    // 0F A0..AF: PUSH/POP FS, -(CPUID), BT, SHLD, -, -, PUSH/POP GS, -(RSM), BTS, SHRD, -, IMUL
    1, 1, 0, 1, 1, 1, 0, 0, 1, 1, 0, 1, 1, 1, 0, 1,
    // 0F B0..BF: -, -(CMPXCHG), LSS, BTR, LFS, LGS, MOVZX, -, -, group 8, BTC, BSF, BSR, MOVSX
    0, 0, 1, 1, 1, 1, 1, 1, 0, 0, 1, 1, 1, 1, 1, 1,
    // 0F C0..FF: nothing (XADD, BSWAP, CMPXCHG8B and later)
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
};

Instruction with(Class c, unsigned prefixes, const char* name = "") {
    Instruction in;
    in.cls = c;
    in.prefixes = prefixes;
    in.name = name;
    return in;
}

Instruction two_byte(const std::uint8_t* code, std::size_t size, unsigned p) {
    if (p + 1 >= size) return with(Class::Native, p);
    const std::uint8_t op = code[p + 1];
    if (!MAP_0F[op]) return with(Class::Invalid, p);
    const bool has_modrm = p + 2 < size;
    const std::uint8_t modrm = has_modrm ? code[p + 2] : 0;
    const unsigned mod = modrm >> 6, reg = (modrm >> 3) & 7, rm = modrm & 7;
    switch (op) {
        case 0x01:   // group 7
            if (!has_modrm) return with(Class::Native, p);
            switch (reg) {
                case 0: case 1: case 2:   // SGDT, SIDT, LGDT: memory only
                    return with(mod == 3 ? Class::Invalid : Class::Native, p);
                case 3:
                    if (mod == 3) return with(Class::Invalid, p);
                    return with(Class::Unsupported, p, "lidt: the board keeps the real-mode vector table at 0000:0000");
                case 4: return with(Class::Native, p);   // SMSW
                case 6: {                                   // LMSW
                    Instruction in = with(Class::ControlWrite, p);
                    in.lmsw = true;
                    return in;
                }
                default: return with(Class::Invalid, p);   // INVLPG and later
            }
        case 0x07:
            return with(Class::Unsupported, p, "loadall: the 386's undocumented LOADALL is not supported by the board");
        case 0x20:   // MOV r32, CRn: CR0, CR2, CR3
            if (!has_modrm) return with(Class::Native, p);
            return with(reg == 0 || reg == 2 || reg == 3 ? Class::Native : Class::Invalid, p);
        case 0x22:   // MOV CRn, r32
            if (!has_modrm) return with(Class::Native, p);
            if (reg == 0) {
                Instruction in = with(Class::ControlWrite, p);
                in.gpr = rm;
                return in;
            }
            return with(reg == 2 || reg == 3 ? Class::Native : Class::Invalid, p);
        case 0x21: case 0x23: {   // MOV r32, DRn and MOV DRn, r32 (the mod field is ignored)
            if (!has_modrm) return with(Class::Native, p);
            Instruction in = with(Class::DebugRegister, p);
            in.dr = reg;
            in.gpr = rm;
            in.to_dr = op == 0x23;
            return in;
        }
        case 0x24: case 0x26:   // MOV to and from TR6, TR7
            if (!has_modrm) return with(Class::Native, p);
            if (reg == 6 || reg == 7)
                return with(Class::Unsupported, p, "mov tr6/tr7: the board has no TLB test registers");
            return with(Class::Invalid, p);
        case 0xB2: case 0xB4: case 0xB5:   // LSS, LFS, LGS: memory only
            if (has_modrm && mod == 3) return with(Class::Invalid, p);
            return with(Class::Native, p);
        case 0xBA:   // group 8: BT, BTS, BTR, BTC with an immediate
            if (has_modrm && reg < 4) return with(Class::Invalid, p);
            return with(Class::Native, p);
        default:
            return with(Class::Native, p);
    }
}

// LOCK is allowed only on a read-modify-write of memory: anything else raises invalid opcode
// on a 386 (Unicorn lets some through).
bool lockable(const std::uint8_t* code, std::size_t size, unsigned p) {
    if (p + 1 >= size) return true;   // too short to say: left to Unicorn
    std::uint8_t op = code[p];
    unsigned at = p + 1;
    const bool two = op == 0x0F;
    if (two) {
        op = code[p + 1];
        at = p + 2;
        if (at >= size) return true;
    }
    const std::uint8_t modrm = code[at];
    if ((modrm >> 6) == 3) return false;
    const unsigned reg = (modrm >> 3) & 7;
    if (two) return op == 0xAB || op == 0xB3 || op == 0xBB || (op == 0xBA && reg >= 5);
    if (op < 0x40 && (op & 7) <= 1 && (op >> 3) != 7) return true;   // ADD OR ADC SBB AND SUB XOR r/m, r
    switch (op) {
        case 0x80: case 0x81: case 0x82: case 0x83: return reg != 7;   // not CMP
        case 0x86: case 0x87: return true;                                // XCHG
        case 0xF6: case 0xF7: return reg == 2 || reg == 3;               // NOT, NEG
        case 0xFE: case 0xFF: return reg <= 1;                           // INC, DEC
        default: return false;
    }
}

}  // namespace

Instruction classify(const std::uint8_t* code, std::size_t size) {
    unsigned p = 0;
    // The 386 takes at most 15 bytes for an instruction; Unicorn faults longer ones itself.
    while (p < size && p < 15 && is_prefix(code[p])) ++p;
    if (p >= size) return with(Class::Native, p);
    for (unsigned i = 0; i < p; ++i)
        if (code[i] == 0xF0 && !lockable(code, size, p)) return with(Class::Invalid, p);
    const std::uint8_t op = code[p];
    if (op == 0x0F) return two_byte(code, size, p);
    if (op >= 0xD8 && op <= 0xDF) return with(Class::NoCoprocessor, p);
    if (op == 0xF1) return with(Class::Icebp, p);
    // FF /3 and FF /5 (far CALL and JMP) take a memory operand only.
    if (op == 0xFF && p + 1 < size && (code[p + 1] >> 6) == 3 && (((code[p + 1] >> 3) & 7) == 3 || ((code[p + 1] >> 3) & 7) == 5))
        return with(Class::Invalid, p);
    // POP r/m (8F) and MOV r/m, imm (C6, C7) have register field 0 only. Unicorn runs 8F with
    // any other field as a POP, and C6/C7 /7 on a register as a MOV, so its block goes on past
    // where a 386 faults, and the instructions after it are not where the block's decoding
    // (the disassembler refuses them) has them.
    if ((op == 0x8F || op == 0xC6 || op == 0xC7) && p + 1 < size && ((code[p + 1] >> 3) & 7) != 0)
        return with(Class::Invalid, p);
    // Every other byte of the one-byte map is a 386 instruction (its ModRM forms that are not
    // are invalid opcodes on the 486 model too).
    return with(Class::Native, p);
}

}  // namespace exboard::i386_isa
