// The board's CPU as a 386: which instructions it has, what its exceptions do with and
// without the program's own handlers, its debug registers and trap flag, and what it refuses
// by name (protected mode and what else the board does not support).
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>


#include "board/board.h"
#include "machine/cpu.h"

namespace exboard {
namespace {

using Bytes = std::vector<std::uint8_t>;

// The instruction's bytes, then a memory operand's displacement and filler that ends the
// program should it run on.
Bytes program_of(std::initializer_list<std::uint8_t> head) {
    Bytes b(head);
    for (std::uint8_t x : {0x00, 0x02, 0x00, 0x00, 0x90, 0x90, 0xCD, 0x20}) b.push_back(x);
    return b;
}

struct Verdict {
    RunState state;
    std::string what;
    std::uint16_t cs, ip;
};

Verdict run_briefly(const Bytes& program) {
    Board b;
    b.load_com(program);
    b.run_for(2000);
    return {b.state(), b.fault().what, b.fault().cs, b.fault().ip};
}

// What the 386 does with each opcode in real mode: 'v' runs, 'u' invalid opcode (later
// instructions, and protected-mode ones, which a 386 does not recognise in real mode),
// 'f' coprocessor not available (no x87 here), 'i' INT 1, 's' not supported by the board.
// The 0F map, with ModRM 26h (register field 4, a [disp16] operand) after the second byte.
const char* const MAP_0F =
    //0123456789ABCDEF
    "uvuuuuvsuuuuuuuu"   // 0x: group 6 /4 (VERR) is protected mode; SMSW; CLTS; LOADALL
    "uuuuuuuuuuuuuuuu"   // 1x
    "uvuvuuuuuuuuuuuu"   // 2x: CR4 and TR4 are not a 386's; DR4 is DR6
    "uuuuuuuuuuuuuuuu"   // 3x: WRMSR, RDTSC, RDMSR ...
    "uuuuuuuuuuuuuuuu"   // 4x: CMOVcc
    "uuuuuuuuuuuuuuuu"   // 5x
    "uuuuuuuuuuuuuuuu"   // 6x
    "uuuuuuuuuuuuuuuu"   // 7x
    "vvvvvvvvvvvvvvvv"   // 8x: Jcc near
    "vvvvvvvvvvvvvvvv"   // 9x: SETcc
    "vvuvvvuuvvuvvvuv"   // Ax: CPUID, RSM and the early steppings' XBTS/IBTS are not
    "uuvvvvvvuuvvvvvv"   // Bx: CMPXCHG, POPCNT and UD1 are not; group 8 /4 is BT
    "uuuuuuuuuuuuuuuu"   // Cx: XADD, CMPXCHG8B, BSWAP
    "uuuuuuuuuuuuuuuu"   // Dx
    "uuuuuuuuuuuuuuuu"   // Ex
    "uuuuuuuuuuuuuuuu";  // Fx

// The one-byte map, with ModRM 06h (register field 0, [disp16]) after the opcode. 0F is the
// escape above; ARPL is protected mode; LOCK before PUSH ES is invalid.
const char* const MAP_1 =
    //0123456789ABCDEF
    "vvvvvvvvvvvvvvv-"   // 0x
    "vvvvvvvvvvvvvvvv"   // 1x
    "vvvvvvvvvvvvvvvv"   // 2x
    "vvvvvvvvvvvvvvvv"   // 3x
    "vvvvvvvvvvvvvvvv"   // 4x
    "vvvvvvvvvvvvvvvv"   // 5x
    "vvvuvvvvvvvvvvvv"   // 6x
    "vvvvvvvvvvvvvvvv"   // 7x
    "vvvvvvvvvvvvvvvv"   // 8x
    "vvvvvvvvvvvvvvvv"   // 9x
    "vvvvvvvvvvvvvvvv"   // Ax
    "vvvvvvvvvvvvvvvv"   // Bx
    "vvvvvvvvvvvvvvvv"   // Cx
    "vvvvvvvvffffffff"   // Dx: x87 escapes
    "vvvvvvvvvvvvvvvv"   // Ex
    "uivvvvvvvvvvvvvv";  // Fx: LOCK PUSH ES; ICEBP

void expect_verdict(char want, const Bytes& program, const std::string& name) {
    const Verdict v = run_briefly(program);
    const bool at_start = v.state == RunState::Faulted && v.cs == 0x0800 && v.ip == 0x0100;
    switch (want) {
        case 'u':
            EXPECT_TRUE(at_start && v.what == "invalid opcode") << name << ": " << v.what;
            break;
        case 'f':
            EXPECT_TRUE(at_start && v.what.rfind("coprocessor not available", 0) == 0) << name << ": " << v.what;
            break;
        case 'i':
            EXPECT_TRUE(at_start && v.what == "debug exception (ICEBP)") << name << ": " << v.what;
            break;
        case 's':
            EXPECT_TRUE(at_start && v.what.rfind("unsupported instruction: ", 0) == 0) << name << ": " << v.what;
            break;
        case 'v':
            // Whatever it does next, the instruction itself is one.
            EXPECT_FALSE(at_start) << name << " faulted: " << v.what;
            break;
        default:
            break;
    }
}

std::string hex2(unsigned v) {
    char b[4];
    std::snprintf(b, sizeof b, "%02X", v);
    return b;
}

TEST(Cpu386Opcodes, EverySecondByteOfThe0FMapAsA386HasIt) {
    for (unsigned op = 0; op < 256; ++op)
        expect_verdict(MAP_0F[op], program_of({0x0F, static_cast<std::uint8_t>(op), 0x26}), "0F " + hex2(op));
}

TEST(Cpu386Opcodes, EveryOneByteOpcodeAsA386HasIt) {
    for (unsigned op = 0; op < 256; ++op)
        expect_verdict(MAP_1[op], program_of({static_cast<std::uint8_t>(op), 0x06}), hex2(op));
}

// POP r/m (8F) and MOV r/m, imm (C6, C7) have register field 0 alone, on a register and in
// memory. Unicorn runs some of the others (8F with any field as a POP, C6 and C7 /7 on a register
// as a MOV), and what follows them then runs where the block's decoding has no instruction.
TEST(Cpu386Opcodes, PopAndMoveImmediateHaveRegisterFieldZeroAlone) {
    for (unsigned op : {0x8Fu, 0xC6u, 0xC7u})
        for (unsigned mod : {0u, 3u})
            for (unsigned reg = 0; reg < 8; ++reg) {
                // ModRM: AX, or [disp16]
                const auto modrm = static_cast<std::uint8_t>((mod == 3 ? 0xC0u : 0x06u) | reg << 3);
                expect_verdict(reg == 0 ? 'v' : 'u', program_of({static_cast<std::uint8_t>(op), modrm}),
                               hex2(op) + " /" + std::to_string(reg) + (mod == 3 ? " register" : " memory"));
            }
}

// The program's own handlers: each line of output is one check it made itself.
struct Fixture { const char* name; const char* path; const char* lines; };
void PrintTo(const Fixture& f, std::ostream* os) { *os << f.name; }

struct Timing { const char* name; BoardConfig config; };

BoardConfig timing(vtime quantum, std::uint64_t seed, bool fast_forward) {
    BoardConfig c;
    c.max_quantum = quantum;
    c.preempt_seed = seed;
    c.preempt_max_slice = 7;
    c.fast_forward = fast_forward;
    return c;
}

class Cpu386Handlers : public ::testing::TestWithParam<Fixture> {};

// Under every kind of slicing: the CPU's own stepping of the last stretch before a slice's
// end is not the program's trap flag, and each stop before an instruction lands on it.
TEST_P(Cpu386Handlers, TheProgramsHandlersSeeEachEventAsA386RaisesIt) {
    const Timing timings[] = {{"plain", timing(100'000, 0, true)},
                              {"one instruction a slice", timing(1, 0, true)},
                              {"random short slices", timing(100'000, 7, true)},
                              {"random, no fast-forward", timing(100'000, 99, false)}};
    for (const Timing& t : timings) {
        Board b(t.config);
        b.load_com(Board::read_com_file(GetParam().path));
        b.run_until([&] { return b.state() != RunState::Running; }, b.time().from_seconds(5));
        ASSERT_EQ(b.state(), RunState::Exited) << t.name << ": " << b.fault().what << " at " << b.fault().ip;
        EXPECT_EQ(b.exit_status(), 0) << t.name;
        EXPECT_EQ(b.terminal_text(), GetParam().lines) << t.name;
    }
}

// The debugger stepping every instruction: the program's own trap flag, debug registers,
// ICEBP and exceptions are its own, and it sees each as in a run without the debugger.
TEST_P(Cpu386Handlers, SteppedByTheDebuggerTheProgramSeesTheSameEvents) {
    Board b;
    b.load_com(Board::read_com_file(GetParam().path));
    b.hold();
    std::uint64_t steps = 0;
    while (b.state() == RunState::Running && steps < 2'000'000) {
        ASSERT_TRUE(b.held());
        b.resume(true);
        b.run_until([&] { return b.held() || b.state() != RunState::Running; }, b.time().from_seconds(1));
        ++steps;
    }
    ASSERT_EQ(b.state(), RunState::Exited) << b.fault().what << " after " << steps << " steps";
    EXPECT_EQ(b.terminal_text(), GetParam().lines);
}

const Fixture FIXTURES[] = {
    {"DebugEvents", DEBUG_EVENTS_COM_PATH,
     "icebp ok\r\nexec ok\r\nwrite ok\r\nread ok\r\ntf ok\r\ncall ok\r\nrep ok\r\nentry ok\r\ngd ok\r\nregs ok\r\n"},
    {"Exceptions", CPU_EXCEPTIONS_COM_PATH, "div ok\r\nbound ok\r\ncpuid ok\r\nud2 ok\r\nx87 ok\r\ncallf ok\r\njmpf ok\r\n"},
};
INSTANTIATE_TEST_SUITE_P(Programs, Cpu386Handlers, ::testing::ValuesIn(FIXTURES),
                         [](const ::testing::TestParamInfo<Fixture>& i) { return std::string(i.param.name); });

// Without a handler of the program's own, each ends the run with the fault named at the
// instruction that raised it; what the board cannot do is named too.
// ip 0: named inside NUVEK.
struct Refusal { const char* name; Bytes program; std::uint16_t ip; const char* what; };
void PrintTo(const Refusal& r, std::ostream* os) { *os << r.name; }

const Refusal REFUSALS[] = {
    {"TrapFlagWithoutHandler",
     {0x9C, 0x58, 0x0D, 0x00, 0x01, 0x50, 0x9D,   // pushf, pop ax, or ax 100h, push ax, popf
      0x90, 0x90, 0xCD, 0x20},                      // nop: the first trap comes after it
     0x0107, "debug exception (trap flag)"},
    {"ExecuteBreakpointWithoutHandler",
     {0x66, 0xB8, 0x12, 0x81, 0x00, 0x00,   // mov eax, 08112h (0800:0112, the nop)
      0x0F, 0x23, 0xC0,                     // mov dr0, eax
      0x66, 0xB8, 0x01, 0x00, 0x00, 0x00,   // mov eax, 1 (L0, execute)
      0x0F, 0x23, 0xF8,                     // mov dr7, eax
      0x90, 0xCD, 0x20},
     0x0112, "debug exception (execute breakpoint 0)"},
    {"IoBreakpoint",
     {0x66, 0xB8, 0x01, 0x00, 0x02, 0x00,   // mov eax, 00020001h: L0, R/W0 10
      0x0F, 0x23, 0xF8,                     // mov dr7, eax
      0xCD, 0x20},
     0x0106, "unsupported debug register use: breakpoint 0 (DR7 00020001h) is an I/O breakpoint (R/W 10b), "
             "which a 386 does not have (it needs CR4.DE)"},
    {"EightByteBreakpoint",
     {0x66, 0xB8, 0x04, 0x00, 0x90, 0x00,   // mov eax, 00900004h: L1, R/W1 01, LEN1 10
      0x0F, 0x23, 0xF8, 0xCD, 0x20},
     0x0106, "unsupported debug register use: breakpoint 1 (DR7 00900004h) has length 10b, undefined on a 386"},
    {"DataBreakpointHitByADosService",
     {0x66, 0xB8, 0x18, 0x81, 0x00, 0x00,   // mov eax, 08118h: the message at 0800:0118
      0x0F, 0x23, 0xC0,                     // mov dr0, eax
      0x66, 0xB8, 0x01, 0x00, 0x03, 0x00,   // mov eax, 00030001h: L0, R/W0 11, LEN0 00
      0x0F, 0x23, 0xF8,                     // mov dr7, eax
      0xBA, 0x18, 0x01,                     // mov dx, 0118h
      0xB4, 0x09, 0xCD, 0x21,               // mov ah, 9; int 21h
      0xCD, 0x20,                           // int 20h
      'h', 'i', '$'},
     // Named where the service runs, in NUVEK.
     0, "unsupported debug register use: breakpoint 0 (DR7 00030001h) on 08118h was read by a NUVEK service, "
             "which the board runs outside the CPU, so it cannot trap inside it"},
    {"LmswSettingPE",
     {0xB8, 0x01, 0x00, 0x0F, 0x01, 0xF0, 0xCD, 0x20},   // mov ax, 1; lmsw ax
     0x0103, "protected mode is not supported by the board: lmsw sets PE (0001h)"},
    {"LmswFromMemorySettingPE",
     {0xBB, 0x20, 0x01, 0x0F, 0x01, 0x37, 0xCD, 0x20,   // mov bx, 0120h; lmsw [bx]
      0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
      0x09, 0x00},                                       // 0120: 0009h (PE, TS)
     0x0103, "protected mode is not supported by the board: lmsw sets PE (0009h)"},
    {"MovCr0SettingPE",
     {0x0F, 0x20, 0xC0,         // mov eax, cr0
      0x0C, 0x01,               // or al, 1
      0x0F, 0x22, 0xC0,         // mov cr0, eax
      0xCD, 0x20},
     0x0105, nullptr},
    {"Lidt",
     {0x0F, 0x01, 0x1E, 0x00, 0x02, 0xCD, 0x20},   // lidt [0200h]
     0x0100, "unsupported instruction: lidt: the board keeps the real-mode vector table at 0000:0000"},
    {"TestRegister",
     {0x0F, 0x26, 0xF0, 0xCD, 0x20},   // mov tr6, eax
     0x0100, "unsupported instruction: mov tr6/tr7: the board has no TLB test registers"},
    {"ReadPastOneMebibyteInsideABlock",
     {0xB8, 0xFF, 0xFF,   // mov ax, 0FFFFh
      0x8E, 0xD8,         // mov ds, ax
      0x90, 0x90,         // nop, nop
      0xA1, 0xFF, 0xFF,   // mov ax, [0FFFFh]: FFFF:FFFF is past the board's memory
      0xCD, 0x20},
     0x0107, "read of unmapped memory"},
    {"WritePastOneMebibyteInsideABlock",
     {0xB8, 0xFF, 0xFF, 0x8E, 0xC0,   // mov ax, 0FFFFh; mov es, ax
      0xBF, 0x10, 0x00, 0x90,         // mov di, 0010h; nop
      0x26, 0xC6, 0x05, 0x41,         // mov byte [es:di], 41h: FFFF:0010 is 100000h
      0xCD, 0x20},
     0x0109, "write to unmapped memory"},
    {"InterruptWithTheStackPastOneMebibyte",
     {0xB8, 0xFF, 0xFF, 0x8E, 0xD0,   // mov ax, 0FFFFh; mov ss, ax
      0xBC, 0x00, 0x01,               // mov sp, 0100h
      0xCC,                           // int3
      0xCD, 0x20},
     0x0108, "interrupt entry: the stack at FFFF:0100 lies past the board's 1 MiB"},
};

class Cpu386Refusals : public ::testing::TestWithParam<Refusal> {};

TEST_P(Cpu386Refusals, EndInAFaultNamingTheInstruction) {
    const Refusal& r = GetParam();
    Board b;
    b.load_com(r.program);
    b.run_for(b.time().from_seconds(1));
    ASSERT_EQ(b.state(), RunState::Faulted) << r.name;
    if (r.what) EXPECT_EQ(b.fault().what, r.what);
    else EXPECT_EQ(b.fault().what.rfind("protected mode is not supported by the board: mov cr0 sets PE (", 0), 0u)
             << b.fault().what;
    if (r.ip == 0) {
        EXPECT_EQ(b.fault().symbol, "NUVEK");
        return;
    }
    EXPECT_EQ(b.fault().cs, b.psp_segment());
    EXPECT_EQ(b.fault().ip, r.ip);
}

INSTANTIATE_TEST_SUITE_P(Programs, Cpu386Refusals, ::testing::ValuesIn(REFUSALS),
                         [](const ::testing::TestParamInfo<Refusal>& i) { return std::string(i.param.name); });

// A debugger's watch that nothing touches puts a hook on every instruction: the run is the
// same, to the instruction, invalid opcodes and all.
// A MOV DR7 that the instruction before it, in the same block, writes over: the 386 has
// fetched it already and runs it, and so does the block Unicorn translated before the store,
// without the board's hook seeing it (Unicorn's own MOV DR7 crashed the process). The write
// is the board's as any other: DR7 reads back what the program wrote.
TEST(Cpu386DebugRegisters, AMovToDr7WrittenOverInItsOwnBlockStillSetsIt) {
    Board b;
    b.load_program(Board::read_program_file(DR7_WRITTEN_OVER_COM_PATH));
    b.run_for(b.time().from_seconds(0.1));
    ASSERT_EQ(b.state(), RunState::Exited) << b.fault().what;
    EXPECT_EQ(b.exit_status(), 1);
}

TEST(Cpu386Watchpoints, AWatchOnMemoryNothingTouchesChangesNoCount) {
    const Bytes program = {
        0x31, 0xC0,                                 // 0100 xor ax, ax
        0x8E, 0xC0,                                 // 0102 mov es, ax
        0x26, 0xC7, 0x06, 0x18, 0x00, 0x1E, 0x01,   // 0104 mov word [es:0018h], 011Eh
        0x26, 0x8C, 0x0E, 0x1A, 0x00,               // 010B mov [es:001Ah], cs
        0xB9, 0x64, 0x00,                           // 0110 mov cx, 100
        0x0F, 0xA2,                                 // 0113 cpuid: invalid opcode
        0xE2, 0xFC,                                 // 0115 loop 0113
        0xB8, 0x00, 0x4C, 0xCD, 0x21,               // 0117 mov ax, 4C00h; int 21h
        0x90, 0x90,                                 // 011C
        0x55, 0x89, 0xE5,                           // 011E push bp; mov bp, sp
        0x83, 0x46, 0x02, 0x02,                     // 0121 add word [bp+2], 2: past it
        0x5D, 0xCF,                                 // 0125 pop bp; iret
    };
    vtime ended[2] = {};
    for (int watched = 0; watched < 2; ++watched) {
        Board b;
        b.load_com(program);
        if (watched) b.add_watchpoint(0x90000, 4, Board::WatchKind::Access);
        b.run_until([&] { return b.state() != RunState::Running; }, b.time().from_seconds(1));
        ASSERT_EQ(b.state(), RunState::Exited) << b.fault().what;
        ended[watched] = b.now();
    }
    EXPECT_EQ(ended[1], ended[0]);
}

// The debugger's watchpoint on the word a CALL pushes holds the board after the CALL, done:
// at the routine, with SP moved and the return address on the stack.
TEST(Cpu386Watchpoints, AWatchOnWhatACallPushesHoldsAtTheRoutineWithTheCallDone) {
    Board b;
    b.load_com({0xE8, 0x03, 0x00,   // 0100 call 0106
                0xCD, 0x20,         // 0103 int 20h
                0x90,               // 0105
                0x90,               // 0106 nop
                0xC3});             // 0107 ret
    const std::uint32_t slot = real_linear(b.psp_segment(), 0xFFFC);
    b.add_watchpoint(slot, 2, Board::WatchKind::Write);
    b.run_until([&] { return b.held() || b.state() != RunState::Running; }, b.time().from_seconds(1));
    ASSERT_TRUE(b.held()) << b.fault().what;
    EXPECT_EQ(b.hold_reason().why, DebugStop::Why::Watchpoint);
    EXPECT_EQ(b.cpu().ip(), 0x0106);
    EXPECT_EQ(b.cpu().reg16(Reg::SP), 0xFFFC);
    EXPECT_EQ(b.cpu().read16(slot), 0x0103);
    b.resume();
    b.run_until([&] { return b.state() != RunState::Running; }, b.time().from_seconds(1));
    EXPECT_EQ(b.state(), RunState::Exited) << b.fault().what;
}

}  // namespace
}  // namespace exboard
