// The 386's instruction set, as this board's CPU has it. Unicorn's model is a 486 or newer and
// runs instructions a 386 does not have; each translated block is classified here once, where
// it is decoded for its instruction count, so that nothing is paid per instruction run.
//
// The set is defined positively: the one-byte map and the 0F map as the 386 has them. What
// is not in them raises invalid opcode (vector 6). Some 386 instructions the CPU carries out
// itself rather than leave them to Unicorn, and a few the board cannot support:
//
//  - x87 escapes (D8-DF): the board has no coprocessor. The CPU comes up with CR0.EM set, as
//    a 386 without a 387 is run, and each raises coprocessor not available (vector 7) even
//    where the program clears EM (there is nothing to talk to); WAIT (9B) is a 386
//    instruction that does nothing without a coprocessor (CR0.MP clear).
//  - ICEBP (F1): the 386's one-byte INT 1.
//  - MOV to and from DR0-DR7: emulated by the CPU (DR4 and DR5 are DR6 and DR7, as on a 386).
//  - LMSW and MOV CR0: checked before they run; one that would set PE (or PG) is refused, as
//    the board runs real mode only.
//  - LIDT (the real-mode vector table moves), the test registers TR6/TR7 and the undocumented
//    LOADALL (0F 07) are not supported by the board.
//  - LOCK before anything but a read-modify-write of memory raises invalid opcode.
//  - POP r/m (8F) and MOV r/m, imm (C6, C7) with a register field other than 0 raise invalid
//    opcode; Unicorn runs some of them as POP and MOV.
//  - The protected-mode-only instructions (0F 00, LAR, LSL, ARPL) raise invalid opcode in
//    real mode on a 386; Unicorn does the same, so they are 386 instructions here.
#pragma once
#include <cstddef>
#include <cstdint>

namespace exboard::i386_isa {

enum class Class : std::uint8_t {
    Native,          // Unicorn runs it as a 386 does
    Invalid,         // not a 386 instruction: invalid opcode
    NoCoprocessor,   // x87 escape: coprocessor not available
    Icebp,           // F1: INT 1
    DebugRegister,   // MOV to or from a debug register
    ControlWrite,    // LMSW, MOV CR0: checked for PE before it runs
    Unsupported,     // a 386 instruction the board does not support
};

struct Instruction {
    Class cls = Class::Native;
    unsigned prefixes = 0;   // bytes of prefixes before the opcode
    // DebugRegister: the debug register, the general register (EAX..EDI order) and the
    // direction; ControlWrite: lmsw is false for MOV CR0.
    unsigned dr = 0, gpr = 0;
    bool to_dr = false, lmsw = false;
    const char* name = "";   // for Unsupported: what it is
};

// Classifies the instruction starting at code[0] (size bytes available). Bytes that end
// before the opcode does are Native: Unicorn decides what they are.
Instruction classify(const std::uint8_t* code, std::size_t size);

// Whether the CPU must look at the instruction before Unicorn runs it.
inline bool needs_cpu(Class c) { return c != Class::Native; }

}  // namespace exboard::i386_isa
