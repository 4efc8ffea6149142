// Programs that run away: past their end into memory nobody wrote, into zeroed memory far
// off, through a far pointer whose segment was never relocated. Each stops at the first
// instruction it never wrote, named with CS:IP and how far that is from the program, at the
// same virtual time however the run is cut into slices. Programs that run code they wrote or
// copied, or zeroes inside their own image, run as before. Time-out verdicts say where the CPU
// was and what it was doing; the table of decoded blocks stays bounded.
//
// The small programs are hand-assembled 16-bit code, loaded as .COM files at 0800:0100.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdint>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "automation/session.h"
#include "automation/target.h"
#include "board/board.h"
#include "board/board_state.h"
#include "machine/cpu.h"
#include "scratch_dir.h"

namespace exboard {
namespace {

using Bytes = std::vector<std::uint8_t>;

std::uint8_t lo(unsigned v) { return static_cast<std::uint8_t>(v & 0xFF); }
std::uint8_t hi(unsigned v) { return static_cast<std::uint8_t>((v >> 8) & 0xFF); }

ProgramFile com(const Bytes& bytes) {
    ProgramFile p;
    p.bytes = bytes;
    p.dos_name = "RUNAWAY.COM";
    return p;
}

// An MZ file of one header paragraph pair and a module of two segments: the first calls the
// second through a far pointer in its data, then exits; the second prints 'R' and returns.
// The pointer's segment word is the module's paragraph 1, which the loader must relocate;
// without its entry in the table it stays 0001.
ProgramFile far_call_exe(bool with_relocation) {
    const Bytes module = {
        0x2E, 0xFF, 0x1E, 0x0C, 0x00,   // 0000 call far [cs:000Ch]
        0xB8, 0x00, 0x4C,               // 0005 mov ax, 4C00h
        0xCD, 0x21,                     // 0008 int 21h
        0x90, 0x90,                     // 000A
        0x00, 0x00, 0x01, 0x00,         // 000C dd 0001:0000, the second segment
        0xB4, 0x02,                     // 0010 (0001:0000) mov ah, 2
        0xB2, 'R',                      // 0012 mov dl, 'R'
        0xCD, 0x21,                     // 0014 int 21h
        0xCB,                           // 0016 retf
    };
    const unsigned header = 32, size = header + static_cast<unsigned>(module.size());
    Bytes f = {'M', 'Z', lo(size % 512), hi(size % 512), lo((size + 511) / 512), hi((size + 511) / 512),
               lo(with_relocation ? 1 : 0), 0x00,   // relocations
               lo(header / 16), 0x00,               // header paragraphs
               0x20, 0x00, 0xFF, 0xFF,              // min and max alloc
               0x00, 0x00, 0x00, 0x02,              // SS 0000, SP 0200
               0x00, 0x00, 0x00, 0x00, 0x00, 0x00,  // checksum, IP 0000, CS 0000
               0x1C, 0x00, 0x00, 0x00,              // relocation table at 1Ch, overlay 0
               0x0E, 0x00, 0x00, 0x00};             // 0000:000E, the pointer's segment word
    f.insert(f.end(), module.begin(), module.end());
    ProgramFile p;
    p.format = ProgramFile::Format::Exe;
    p.bytes = f;
    p.dos_name = "FARCALL.EXE";
    return p;
}

std::string past_end(const char* at, unsigned n) {
    return std::string("the program ran past its end into memory it never wrote, at ") + at + ", " +
           std::to_string(n) + (n == 1 ? " byte" : " bytes") + " after its last instruction: did it forget INT 21h function 4Ch?";
}

struct Shape {
    const char* name;
    ProgramFile program;
    std::string what;
    std::uint16_t cs, ip;
    std::string printed;
};
void PrintTo(const Shape& s, std::ostream* os) { *os << s.name; }

std::vector<Shape> shapes() {
    return {
        // mov ah, 2 / mov dl, 'A' / int 21h, and then nothing.
        {"OffTheEnd", com({0xB4, 0x02, 0xB2, 'A', 0xCD, 0x21}), past_end("0800:0106", 0), 0x0800, 0x0106, "A"},
        // The classic: the string is run as code (dec di, dec bx, or ax, 240Ah) and then the
        // zeroes behind it, which start within the block the string's code starts.
        {"ThroughItsData", com({0xBA, 0x07, 0x01, 0xB4, 0x09, 0xCD, 0x21, 'O', 'K', 0x0D, 0x0A, '$'}),
         past_end("0800:010C", 0), 0x0800, 0x010C, "OK\r\n"},
        // jmp 0300h, into the zeroes of its own segment.
        {"JumpIntoItsZeroes", com({0xE9, 0xFD, 0x01}), past_end("0800:0300", 0x300 - 0x103), 0x0800, 0x0300, ""},
        // jmp 5000:0000, into zeroed memory far off.
        {"FarJumpIntoZeroes", com({0xEA, 0x00, 0x00, 0x00, 0x50}), past_end("5000:0000", 0x50000 - 0x8105), 0x5000,
         0x0000, ""},
        // A far call through a pointer whose relocation is missing: 0001:0000, the vector table.
        {"MissingRelocation", far_call_exe(false),
         "the program jumped into memory it never wrote, at 0001:0000, 32752 bytes below its PSP: was it a far jump or "
         "call through a segment nobody set (a missing relocation)?",
         0x0001, 0x0000, ""},
    };
}

struct Ending { RunState state; Fault fault; vtime when; std::string text; std::uint16_t cs, ip; };

Ending run(const ProgramFile& p, bool fast_forward, std::uint64_t seed) {
    BoardConfig c;
    c.fast_forward = fast_forward;
    c.preempt_seed = seed;
    c.preempt_max_slice = 3;
    Board b(c);
    b.load_program(p);
    b.run_for(b.time().from_seconds(1));
    return {b.state(), b.fault(), b.now(), b.terminal_text(), b.cpu().cs(), b.cpu().ip()};
}

class RunawayShapes : public ::testing::TestWithParam<Shape> {};

TEST_P(RunawayShapes, StopBeforeTheFirstInstructionNeverWrittenNamingIt) {
    const Shape& s = GetParam();
    const Ending plain = run(s.program, true, 0);
    ASSERT_EQ(plain.state, RunState::Faulted);
    EXPECT_EQ(plain.fault.what, s.what);
    EXPECT_TRUE(plain.fault.named);
    EXPECT_EQ(plain.fault.cs, s.cs);
    EXPECT_EQ(plain.fault.ip, s.ip);
    EXPECT_EQ(plain.cs, s.cs);
    EXPECT_EQ(plain.ip, s.ip);
    EXPECT_EQ(plain.text, s.printed);
    EXPECT_LT(plain.when, 100'000u) << "stopped at once, not at the run's end";
    // Exactly there whatever cuts the run: every instruction before the stop runs, none after.
    struct Mode { const char* name; bool fast_forward; std::uint64_t seed; };
    for (const Mode& m : {Mode{"every instruction", false, 0}, Mode{"preempted, seed 3", true, 3},
                          Mode{"preempted, seed 11", false, 11}}) {
        SCOPED_TRACE(m.name);
        const Ending e = run(s.program, m.fast_forward, m.seed);
        EXPECT_EQ(e.state, RunState::Faulted);
        EXPECT_EQ(e.fault.what, s.what);
        EXPECT_EQ(e.when, plain.when);
        EXPECT_EQ(e.text, plain.text);
    }
}

INSTANTIATE_TEST_SUITE_P(Programs, RunawayShapes, ::testing::ValuesIn(shapes()),
                         [](const ::testing::TestParamInfo<Shape>& i) { return std::string(i.param.name); });

// Code that is the program's, or that it wrote, copied or built, runs, however near the end
// of its image and however much of it is zeroes.
TEST(Runaway, CodeTheProgramLoadedOrWroteRunsOn) {
    struct Case { const char* name; ProgramFile program; std::string printed; };
    const Case cases[] = {
        // ret: to PSP:0000 (the zero word on the stack), where INT 20h ends it.
        {"ReturnsToItsPsp", com({0xB4, 0x02, 0xB2, 'r', 0xCD, 0x21, 0xC3}), "r"},
        // xor ax, ax / 32 zero bytes of its own (add [bx+si], al with AL 0) / exit.
        {"ZeroesInItsImage",
         [] {
             Bytes b = {0x31, 0xC0};
             b.insert(b.end(), 32, 0x00);
             for (std::uint8_t x : Bytes{0xB4, 0x02, 0xB2, 'z', 0xCD, 0x21, 0xB8, 0x00, 0x4C, 0xCD, 0x21}) b.push_back(x);
             return com(b);
         }(),
         "z"},
        // Copies a routine (mov ah, 2 / mov dl, 'C' / int 21h / retf) to 9000:0000, calls it
        // there, then exits.
        {"CopiesARoutineAndCallsIt",
         com({0xB8, 0x00, 0x90,              // 0100 mov ax, 9000h
              0x8E, 0xC0,                    // 0103 mov es, ax
              0x31, 0xFF,                    // 0105 xor di, di
              0xBE, 0x1C, 0x01,              // 0107 mov si, 011Ch
              0xB9, 0x07, 0x00,              // 010A mov cx, 7
              0xFC, 0xF3, 0xA4,              // 010D cld / rep movsb
              0x9A, 0x00, 0x00, 0x00, 0x90,  // 0110 call 9000:0000
              0xB8, 0x00, 0x4C,              // 0115 mov ax, 4C00h
              0xCD, 0x21,                    // 0118 int 21h
              0x90, 0x90,                    // 011A
              0xB4, 0x02, 0xB2, 'C', 0xCD, 0x21, 0xCB}),   // 011C the routine
         "C"},
        // Writes INT 20h right behind its own end and falls into it.
        {"FallsIntoWhatItWrote",
         com({0xC7, 0x06, 0x10, 0x01, 0xCD, 0x21,   // 0100 mov word [0110h], 21CDh   ; int 21h
              0xC7, 0x06, 0x12, 0x01, 0xCD, 0x20,   // 0106 mov word [0112h], 20CDh   ; int 20h
              0xB4, 0x02, 0xB2, 'w'}),              // 010C mov ah, 2 / mov dl, 'w'
         "w"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Ending e = run(c.program, true, 0);
        EXPECT_EQ(e.state, RunState::Exited) << e.fault.what;
        EXPECT_EQ(e.text, c.printed);
    }
}

// The same .EXE with its relocation: the far call reaches the second segment.
TEST(Runaway, TheFarCallWithItsRelocationReachesItsTarget) {
    const Ending e = run(far_call_exe(true), true, 0);
    EXPECT_EQ(e.state, RunState::Exited) << e.fault.what;
    EXPECT_EQ(e.text, "R");
}

// After a restart the guard is taken afresh: what the last run wrote past the program's end
// is not the program's.
TEST(Runaway, ARestartedRunawayStopsAgainAtTheSamePlace) {
    Board b;
    b.load_program(com({0xB4, 0x02, 0xB2, 'A', 0xCD, 0x21}));
    b.run_for(b.time().from_seconds(1));
    ASSERT_EQ(b.state(), RunState::Faulted);
    EXPECT_EQ(b.fault().what, past_end("0800:0106", 0));
    const vtime took = b.now();
    b.restart();
    b.run_for(b.time().from_seconds(1));
    ASSERT_EQ(b.state(), RunState::Faulted);
    EXPECT_EQ(b.fault().what, past_end("0800:0106", 0));
    EXPECT_EQ(b.now(), 2 * took);
}

// Code that never repeats (here: 8,192 entry points into a run of NOPs with a RETF every 16
// bytes, each called once) decodes a block for each, and the table of them stays bounded.
TEST(Runaway, TheTableOfDecodedBlocksStaysBounded) {
    const Bytes program = {
        0xB8, 0x00, 0x50,        // 0100 mov ax, 5000h
        0x8E, 0xC0,              // 0103 mov es, ax
        0x31, 0xFF,              // 0105 xor di, di
        0xB9, 0x00, 0x20,        // 0107 mov cx, 2000h      ; 8 KiB
        0xB0, 0x90,              // 010A mov al, 90h        ; nop
        0xFC, 0xF3, 0xAA,        // 010C cld / rep stosb
        0xBF, 0x0F, 0x00,        // 010F mov di, 000Fh
        0x26, 0xC6, 0x05, 0xCB,  // 0112 mov byte [es:di], 0CBh   ; retf every 16 bytes
        0x83, 0xC7, 0x10,        // 0116 add di, 16
        0x81, 0xFF, 0x0F, 0x20,  // 0119 cmp di, 200Fh
        0x72, 0xF3,              // 011D jb 0112
        0x31, 0xF6,              // 011F xor si, si
        0x89, 0x36, 0x40, 0x01,  // 0121 mov [0140h], si    ; the far pointer's offset
        0xC7, 0x06, 0x42, 0x01, 0x00, 0x50,   // 0125 mov word [0142h], 5000h
        0xFF, 0x1E, 0x40, 0x01,  // 012B call far [0140h]
        0x46,                    // 012F inc si
        0x81, 0xFE, 0x00, 0x20,  // 0130 cmp si, 2000h
        0x72, 0xEB,              // 0134 jb 0121
        0xB8, 0x00, 0x4C,        // 0136 mov ax, 4C00h
        0xCD, 0x21,              // 0139 int 21h
    };
    Board b;
    b.load_com(program);
    b.run_for(b.time().from_seconds(5));
    ASSERT_EQ(b.state(), RunState::Exited) << b.fault().what;
    EXPECT_GT(b.cpu().blocks_decoded(), 8192u);
    EXPECT_LE(b.cpu().blocks_kept(), Cpu::MAX_KEPT_BLOCKS);
}

// Code that rewrites itself in a loop has Unicorn translate it afresh each time round, and
// Unicorn keeps every translation: past a bound the program is stopped by name, in bounded
// memory, rather than left to take the host's (where Unicorn 2.0.1 crashes once its buffer
// is full). A few rewrites, as the self-modifying-code test makes, are far below it.
TEST(Runaway, CodeTranslatedAfreshWithoutEndIsStoppedByName) {
    const Bytes program = {
        0xFE, 0x06, 0x05, 0x01,   // 0100 inc byte [0105h]   ; the immediate below
        0xB0, 0x00,               // 0104 mov al, 0
        0xEB, 0xF8,               // 0106 jmp 0100
    };
    Board b;
    b.load_com(program);
    b.run_for(b.time().from_seconds(2));
    ASSERT_EQ(b.state(), RunState::Faulted);
    EXPECT_TRUE(b.fault().named);
    const std::string head = "the program kept having its code translated afresh, and was stopped at 0800:01";
    EXPECT_EQ(b.fault().what.substr(0, head.size()), head) << b.fault().what;
    EXPECT_GT(b.cpu().code_translated(), Cpu::MAX_TRANSLATED_BYTES);
    EXPECT_LT(b.cpu().code_translated(), Cpu::MAX_TRANSLATED_BYTES + (64u << 10)) << "stopped within a translation of it";
    // Its loop rewrote it every time round, which only a bound on translations stops.
    EXPECT_GT(b.now(), Cpu::MAX_TRANSLATED_INSTRUCTIONS / 3);
}

// A program that turns a data breakpoint on and off for ever has Unicorn translate its code
// again at each change (the access watch's hooks come and go): that counts as translating
// afresh, and the bound stops it by name as it stops code that rewrites itself.
TEST(Runaway, ADebugRegisterTurnedOnAndOffWithoutEndIsStoppedByName) {
    const Bytes program = {
        0x66, 0xB8, 0x00, 0x90, 0x00, 0x00,   // 0100 mov eax, 9000h   ; a word nobody touches
        0x0F, 0x23, 0xC0,                     // 0106 mov dr0, eax
        0x66, 0xB8, 0x01, 0x00, 0x01, 0x00,   // 0109 mov eax, 00010001h ; L0, a write breakpoint
        0x0F, 0x23, 0xF8,                     // 010F mov dr7, eax
        0x66, 0x83, 0xF0, 0x01,               // 0112 xor eax, 1        ; L0 off, then on again
        0xEB, 0xF7,                           // 0116 jmp 010F
    };
    Board b;
    b.load_com(program);
    b.run_for(b.time().from_seconds(2));
    ASSERT_EQ(b.state(), RunState::Faulted);
    EXPECT_TRUE(b.fault().named);
    const std::string head = "the program kept having its code translated afresh, and was stopped at 0800:01";
    EXPECT_EQ(b.fault().what.substr(0, head.size()), head) << b.fault().what;
    EXPECT_GT(b.cpu().code_translated(), Cpu::MAX_TRANSLATED_BYTES);
}

// Correct programs whose code is translated again and again, each far below the bound,
// however the run is cut: a long straight loop body (tests/programs/long_loop_body.asm), left
// by the timer's interrupts and by the slices at ever new places, each of which has Unicorn
// translate the body anew from there (bounded by the body's length, and cheap for its
// instructions); and a loop of more blocks than the CPU keeps decoded
// (tests/programs/many_blocks_loop.asm), whose table is forgotten every time round.
TEST(Runaway, CorrectProgramsWithCodeTranslatedOftenRunToTheirEnd) {
    // How long each runs, in virtual seconds, at least: long enough to be stopped before.
    struct Case { const char* name; const char* path; const char* printed; double seconds; };
    const Case cases[] = {
        {"a long straight loop", LONG_LOOP_BODY_COM_PATH, "L", 3.0},
        {"a loop of more blocks than are kept", MANY_BLOCKS_LOOP_COM_PATH, "M", 0.15},
    };
    struct Mode { const char* name; bool fast_forward; std::uint64_t seed; };
    for (const Case& k : cases) {
        for (const Mode& m : {Mode{"plain", true, 0}, Mode{"preempted, seed 5", true, 5}}) {
            SCOPED_TRACE(std::string(k.name) + ", " + m.name);
            BoardConfig c;
            c.fast_forward = m.fast_forward;
            c.preempt_seed = m.seed;
            c.preempt_max_slice = 3;
            Board b(c);
            b.load_program(Board::read_program_file(k.path));
            b.run_for(b.time().from_seconds(10));
            ASSERT_EQ(b.state(), RunState::Exited) << b.fault().what;
            EXPECT_EQ(b.terminal_text(), k.printed);
            EXPECT_GE(b.now(), b.time().from_seconds(k.seconds));
            EXPECT_LT(b.cpu().code_translated(), Cpu::MAX_TRANSLATED_BYTES / 4);
        }
    }
}

// Putting a state back drops every translation, and the run from there has its code translated
// again: that is the putting back's doing, not the program's. Going back to the same state
// again and again (as going back in time does) leaves the program's count where it was.
TEST(Runaway, CodeTranslatedAgainAfterAStateIsPutBackIsNotTheProgramsDoing) {
    Board b;
    b.load_program(Board::read_program_file(LONG_LOOP_BODY_COM_PATH));
    b.run_for(b.time().from_seconds(0.5));
    const BoardState s = b.save_state();
    b.run_for(b.time().from_seconds(0.2));
    const std::uint64_t once = b.cpu().code_translated();
    for (int i = 0; i < 20; ++i) {
        b.restore_state(s);
        b.run_for(b.time().from_seconds(0.2));
    }
    ASSERT_EQ(b.state(), RunState::Running) << b.fault().what;
    EXPECT_LE(b.cpu().code_translated(), once + (64u << 10));
}

// Zeroes of its own image run in a loop (tests/programs/zeroes_in_a_loop.asm): every place an
// interrupt or a slice leaves it has hundreds of memory instructions translated anew, without
// end. The bound stops it by name, in bounded memory, soon.
TEST(Runaway, ItsOwnZeroesRunInALoopAreStoppedByName) {
    Board b;
    b.load_program(Board::read_program_file(ZEROES_IN_A_LOOP_COM_PATH));
    b.run_for(b.time().from_seconds(30));
    ASSERT_EQ(b.state(), RunState::Faulted) << "at " << b.now();
    EXPECT_TRUE(b.fault().named);
    const std::string head = "the program kept having its code translated afresh, and was stopped at 0800:";
    EXPECT_EQ(b.fault().what.substr(0, head.size()), head) << b.fault().what;
    EXPECT_GT(b.cpu().code_translated(), Cpu::MAX_TRANSLATED_BYTES);
    EXPECT_LT(b.now(), b.time().from_seconds(5));
}

// ---- Time-out verdicts ----------------------------------------------------------------------

struct Stuck { const char* name; Bytes program; std::string cpu; };
void PrintTo(const Stuck& s, std::ostream* os) { *os << s.name; }

const Stuck STUCK[] = {
    {"SpinsWithInterruptsOff", {0xFA, 0xEB, 0xFE},
     "0800:0101: jmp 0x101 (EB FE), spinning on a jump to itself with interrupts off, for good"},
    {"WaitsForAKey", {0xB4, 0x07, 0xCD, 0x21, 0xEB, 0xFA},
     "0070:0061 (NUVEK): int 0xe0 (CD E0), waiting in INT 21h function 07h, called at 0800:0102"},
    {"HaltsWithInterruptsOff", {0xFA, 0xF4}, "0800:0102: add byte ptr [bx + si], al (00 00), halted (HLT) with "
                                             "interrupts off, for good"},
    // Copies jmp $ to 9000:0000 and jumps there.
    {"ExecutesWhatItWrote",
     {0xB8, 0x00, 0x90, 0x8E, 0xC0, 0x26, 0xC7, 0x06, 0x00, 0x00, 0xEB, 0xFE, 0xEA, 0x00, 0x00, 0x00, 0x90},
     "9000:0000: jmp 0 (EB FE), spinning on a jump to itself, executing memory outside the program's image (data, "
     "or code it wrote)"},
    // A loop of its own, with interrupts on: mov cx, 0 / loop $.
    {"LoopsInItsCode", {0xB9, 0x00, 0x00, 0xE2, 0xFE, 0xEB, 0xF9}, "0800:01"},
};

class RunawayTimeOut : public ::testing::TestWithParam<Stuck> {};

TEST_P(RunawayTimeOut, SaysWhereTheCpuWasAndWhatItWasDoing) {
    const Stuck& s = GetParam();
    Board b;
    b.load_com(s.program);
    BoardTarget target(b);
    SessionConfig config;
    config.timeout = b.time().from_seconds(1);
    const Outcome o = run_session(target, config, nullptr);
    ASSERT_EQ(o.verdict, Verdict::Timeout) << o.reason;
    const std::string head = "time-out: 1s of virtual time passed; the CPU was at ";
    ASSERT_EQ(o.reason.substr(0, head.size()), head);
    const std::string cpu = o.reason.substr(head.size());
    if (std::string(s.name) == "LoopsInItsCode") {
        EXPECT_TRUE(std::regex_match(cpu, std::regex("0800:010[035]: .+, running"))) << cpu;
    } else {
        EXPECT_EQ(cpu, s.cpu);
    }
}

INSTANTIATE_TEST_SUITE_P(Programs, RunawayTimeOut, ::testing::ValuesIn(STUCK),
                         [](const ::testing::TestParamInfo<Stuck>& i) { return std::string(i.param.name); });

TEST(Runaway, ATimeOutInExamComNamesTheFunctionItWasIn) {
    Board b;
    b.load_program(Board::read_program_file(EXAM_COM_PATH));
    ASSERT_TRUE(b.load_symbols(EXAM_ELF_PATH));
    b.run_for(b.time().from_seconds(1));
    ASSERT_EQ(b.state(), RunState::Running);
    const std::string cpu = b.whereabouts();
    EXPECT_TRUE(std::regex_match(cpu, std::regex("0800:[0-9A-F]{4} \\([A-Za-z_][A-Za-z_0-9]*(\\+0x[0-9a-f]+)?\\): .+ \\(.+\\), "
                                                 "running")))
        << cpu;
}

TEST(Runaway, ATimeOutInsideADataObjectSaysTheCpuIsExecutingData) {
    Board b;
    b.load_program(Board::read_program_file(EXAM_COM_PATH));
    ASSERT_TRUE(b.load_symbols(EXAM_ELF_PATH));
    const std::uint16_t text = b.global_offset("TEXT_FAREWELL");
    b.cpu().jump(b.psp_segment(), static_cast<std::uint16_t>(text + 2));
    const std::string cpu = b.whereabouts();
    const std::string tail = ", running, executing data (TEXT_FAREWELL)";
    ASSERT_GE(cpu.size(), tail.size()) << cpu;
    EXPECT_EQ(cpu.substr(cpu.size() - tail.size()), tail) << cpu;
    EXPECT_EQ(cpu.find("0800:"), 0u) << cpu;
}

// ---- Through the command line ------------------------------------------------------------

struct CliRun { int status; std::string out, err; };

CliRun exboard(const testdir::ScratchDir& dir, const std::string& args) {
    const std::string out = dir.path + "/out", err = dir.path + "/err";
    const int rc = std::system((std::string(EXBOARD_PATH) + " " + args + " </dev/null >" + out + " 2>" + err).c_str());
    auto slurp = [](const std::string& p) {
        std::ifstream f(p, std::ios::binary);
        std::stringstream s;
        s << f.rdbuf();
        return s.str();
    };
    return {WIFEXITED(rc) ? WEXITSTATUS(rc) : -1, slurp(out), slurp(err)};
}

TEST(RunawayCli, ARunawayStopsWithStatusThreeInEveryKindOfRun) {
    testdir::ScratchDir dir("runaway");
    const std::string prog = dir.write("offend.com", Bytes{0xBA, 0x07, 0x01, 0xB4, 0x09, 0xCD, 0x21, 'O', 'K', 0x0D, 0x0A, '$'});
    const std::string good = dir.write("good.com", Bytes{0xB4, 0x02, 0xB2, 'g', 0xCD, 0x21, 0xB8, 0x00, 0x4C, 0xCD, 0x21});
    const std::string what = past_end("0800:010C", 0);
    const struct { const char* name; std::string args; int status; } runs[] = {
        {"piped", prog, 3},
        {"scripted", "--timeout 10s " + prog, 3},
        {"graded", "--timeout 10s -j 2 " + good + " " + prog, 1},
    };
    for (const auto& r : runs) {
        SCOPED_TRACE(r.name);
        const CliRun got = exboard(dir, r.args);
        EXPECT_EQ(got.status, r.status) << got.err;
        EXPECT_NE(got.err.find(what), std::string::npos) << got.err;
        EXPECT_EQ(got.err.find("guest fault: the program"), std::string::npos) << got.err;
    }
}

TEST(RunawayCli, TimeOutsSayWhereTheCpuWas) {
    testdir::ScratchDir dir("runaway");
    const std::string prog = dir.write("spin.com", Bytes{0xFA, 0xEB, 0xFE});
    const std::string cpu = "the CPU was at 0800:0101: jmp 0x101 (EB FE), spinning on a jump to itself with "
                            "interrupts off, for good";
    const struct { const char* name; std::string args; int status; } runs[] = {
        {"piped", "--idle-exit 1s " + prog, 42},
        {"scripted", "--timeout 1s " + prog, 42},
        {"graded", "--timeout 1s " + prog + " " + prog, 1},
    };
    for (const auto& r : runs) {
        SCOPED_TRACE(r.name);
        const CliRun got = exboard(dir, r.args);
        EXPECT_EQ(got.status, r.status) << got.err;
        EXPECT_NE(got.err.find(cpu), std::string::npos) << got.err;
    }
}

}  // namespace
}  // namespace exboard
