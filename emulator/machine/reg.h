// The CPU's registers as the rest of the board names them. Only machine/ knows how the CPU's
// engine numbers them (unicorn_reg.h).
#pragma once
#include <cstdint>

namespace exboard {

enum class Reg : std::uint8_t {
    // The general registers, 32 and 16 bits wide, in the order of a ModRM's register fields.
    EAX, ECX, EDX, EBX, ESP, EBP, ESI, EDI,
    AX, CX, DX, BX, SP, BP, SI, DI,
    EIP, IP, EFLAGS, FLAGS,
    ES, CS, SS, DS, FS, GS,
};
constexpr unsigned REG_COUNT = static_cast<unsigned>(Reg::GS) + 1;

constexpr bool is_segment(Reg r) { return r >= Reg::ES && r <= Reg::GS; }

// The 32-bit general register of a ModRM register field (0-7).
constexpr Reg gpr32(unsigned field) { return static_cast<Reg>(field & 7); }

}  // namespace exboard
