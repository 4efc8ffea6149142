// Where Unicorn (2.0.1, x86 in 16-bit mode) does not behave as the 386 does, and what exboard
// does about it: each workaround here, named for the behaviour it works around. The CPU and
// the board call these instead of decoding bytes or fixing registers in place.
//
//  1. The translator aborts the process ("tcg fatal error") on FF /3 or FF /5 with a register
//     operand (a far CALL or JMP through a register, an invalid opcode on the 386), before any
//     hook runs. With the build's Unicorn library the CPU hides them from each translation
//     (Cpu::guard_translation) and raises the invalid opcode itself, to the program's handler.
//     Otherwise, and should it still happen, the CPU catches the abort
//     (process_signals::run_catching_aborts), reports an invalid-opcode fault and never calls
//     that Unicorn instance again; the faulting instruction is found with find_untranslatable().
//  2. Unicorn stops at exception 6 whatever raised it, so a plain INT 6 comes back from
//     uc_emu_start as UC_ERR_INSN_INVALID: int6_reported_invalid() tells it from a real one.
//  3. Stopped from the code hook, and inside memory hooks, EIP holds the instruction's linear
//     address, not its offset: offset_in_segment() gives the offset back.
//  4. The interrupt hook does not say whether a software INT or an exception called it; the
//     bytes before the IP it leaves tell (software_interrupt()).
//  5. uc_emu_start returns by itself, before the count it was given, only at HLT.
//  6. After an access past the mapped memory, EIP holds the start of the block, not the
//     instruction that made it: the access's address is kept by the unmapped-access hook and
//     the instruction found from it (Cpu::find_accessing_instruction).
//  7. The CPU model is a 486 with an FPU: it runs CPUID, BSWAP, CMPXCHG, XADD, INVLPG, x87
//     instructions and more that a 386 without a coprocessor does not have, and LOCK before
//     instructions that cannot take it. Each block is classified once (i386_isa.h) and the
//     CPU raises the 386's exception before such an instruction runs.
//  8. MOV to DR7 crashes the process (SIGSEGV) in Unicorn's breakpoint code, and its
//     debug registers do nothing a program could see: the CPU carries out MOV DRn itself and
//     keeps the breakpoints as hooks of its own. One its hooks miss (Unicorn decodes the bytes
//     before it otherwise, or runs a block translated before a store changed it) is handed to
//     the CPU by the build's Unicorn library in place of Unicorn's own code.
//  9. ICEBP (F1) comes back as an invalid instruction: the CPU raises INT 1 for it.
// 10. Asked to stop from a memory hook, Unicorn gives the accessing instruction up half done
//     (a CALL's return address written, SP and IP not moved): with a hook on every
//     instruction, the stop is taken at the next instruction's hook instead.
// 11. LMSW and MOV CR0 enter protected mode, after which Unicorn's real-mode state is not the
//     board's: the CPU refuses them, by name, before they run.
#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>

#include "machine/far_ptr.h"

namespace exboard::unicorn_quirks {

// 1. The first instruction in code[0..size) that the translator aborts on, as an index.
bool aborts_translator(const std::uint8_t* code, std::size_t size);
std::optional<std::size_t> find_untranslatable(const std::uint8_t* code, std::size_t size);

// 2. The two bytes of the last instruction executed, when uc_emu_start said "invalid
// instruction": true when they are INT 6, which is to be handed on as an interrupt.
bool int6_reported_invalid(std::uint8_t first, std::uint8_t second);

// 3. The offset in segment `cs` of a linear address Unicorn left in EIP.
inline std::uint16_t offset_in_segment(std::uint32_t linear, std::uint16_t cs) {
    return static_cast<std::uint16_t>(linear - segment_base(cs));
}

// 4. Whether the interrupt hook's call for `vector` comes from a software interrupt (INT n,
// INT3, INTO): `before1` and `before2` are the bytes one and two before the IP the hook
// left, or -1 where there are none.
bool software_interrupt(std::uint32_t vector, int before1, int before2);

}  // namespace exboard::unicorn_quirks
