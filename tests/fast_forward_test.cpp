// Fast-forward changes nothing but the host's time: with idle loops skipped and with every
// instruction run, the board gives the same run, instruction for instruction. Each case runs
// twice, once each way, and compares everything a run leaves: the terminal's bytes and when
// they came, the LED's history, the final registers and memory, the clock, the exit status;
// and for exboard itself the serial log, the trace, the VCD and what it says on stderr.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "board/board.h"
#include "exboard_child.h"
#include "devices/pic8259.h"
#include "board/tick_wire.h"
#include "machine/cpu.h"
#include "machine/scheduler.h"

namespace exboard {
namespace {

using Bytes = std::vector<std::uint8_t>;
using childtest::Exboard;

// Everything a run leaves behind.
struct Outcome {
    RunState state = RunState::NotLoaded;
    int exit_status = 0;
    std::string fault;
    vtime now = 0;
    std::vector<std::uint32_t> registers;
    Bytes memory;
    std::vector<std::pair<vtime, int>> terminal;
    std::vector<std::pair<vtime, bool>> leds;
    std::uint64_t interrupts = 0, ticks = 0;
    std::uint64_t skipped = 0;

    bool operator==(const Outcome& o) const {
        return state == o.state && exit_status == o.exit_status && fault == o.fault && now == o.now &&
               registers == o.registers && memory == o.memory && terminal == o.terminal && leds == o.leds &&
               interrupts == o.interrupts && ticks == o.ticks;
    }
};

std::ostream& operator<<(std::ostream& os, const Outcome& o) {
    os << "state " << static_cast<int>(o.state) << " exit " << o.exit_status << " fault '" << o.fault << "' at "
       << o.now << ", " << o.terminal.size() << " terminal bytes, " << o.leds.size() << " LED changes, "
       << o.interrupts << " interrupts, " << o.ticks << " ticks, registers";
    for (auto r : o.registers) os << ' ' << std::hex << r << std::dec;
    return os;
}

Outcome outcome_of(Board& b) {
    Outcome o;
    o.state = b.state();
    if (o.state == RunState::Exited) o.exit_status = b.exit_status();
    if (o.state == RunState::Faulted) o.fault = b.fault().what;
    o.now = b.now();
    for (Reg r : {Reg::EAX, Reg::EBX, Reg::ECX, Reg::EDX, Reg::ESI, Reg::EDI,
                  Reg::EBP, Reg::ESP, Reg::EIP, Reg::EFLAGS, Reg::CS, Reg::DS,
                  Reg::ES, Reg::SS})
        o.registers.push_back(b.cpu().reg32(r));
    o.memory = b.read_memory(0, Cpu::MEMORY_SIZE);
    for (const auto& t : b.terminal()) o.terminal.push_back({t.when, t.byte});
    for (const auto& l : b.led_history()) o.leds.push_back({l.when, l.lit});
    o.interrupts = b.interrupts_delivered();
    o.ticks = b.ticks_so_far();
    o.skipped = b.cpu().fast_forwarded();
    return o;
}

BoardConfig config(bool fast_forward, std::uint64_t seed) {
    BoardConfig c;
    c.fast_forward = fast_forward;
    c.preempt_seed = seed;
    if (seed) c.tick_jitter = 300;
    return c;
}

// ---- Small programs: what is idle and what is not ----------------------------------------------

struct Program { const char* name; Bytes bytes; bool idle; };
void PrintTo(const Program& p, std::ostream* os) { *os << p.name; }

const Program PROGRAMS[] = {
    // jmp $: the shortest idle loop, taken by every tick.
    {"JumpToSelf", {0xFB, 0xEB, 0xFE}, true},
    // Interrupts off: the ticks wait, and the loop with them.
    {"SpinWithInterruptsOff", {0xFA, 0xEB, 0xFE}, true},
    // Reads memory and compares, as a delay loop does, but the word never changes here.
    {"ReadCompareBranch", {0xFB, 0xA1, 0x00, 0x02, 0x3D, 0x34, 0x12, 0x75, 0xF8}, true},
    // Counts in a register: busy, never the same registers twice in a row.
    {"CountDown", {0xFB, 0x49, 0x75, 0xFD, 0x42, 0xEB, 0xFA}, false},
    // Counts AX up to 5, then goes round without the increment: idle once the count is done,
    // though the first rounds wrote a register the later ones do not.
    // l: cmp ax, 5; jae w; inc ax; w: jmp l
    {"CountsUpThenWaits", {0xFB, 0x3D, 0x05, 0x00, 0x73, 0x01, 0x40, 0xEB, 0xF8}, true},
    // Takes two paths in turn (BX toggles every time round, AX grows every other): never the
    // same twice in a row, whichever registers a round writes.
    // l: test bx, 1; jz x; inc ax; x: xor bx, 1; jmp l
    {"TwoPathsInTurn", {0xFB, 0xF7, 0xC3, 0x01, 0x00, 0x74, 0x01, 0x40, 0x83, 0xF3, 0x01, 0xEB, 0xF4}, false},
    // Stores every time round: not idle.
    {"StoresEveryTimeRound", {0xFB, 0xA3, 0x00, 0x02, 0xEB, 0xFB}, false},
    // Polls the UART's line status, a port with side effects: never idle.
    {"PollsTheLineStatus", {0xFB, 0xBA, 0xFD, 0x03, 0xEC, 0xA8, 0x01, 0x74, 0xFB, 0xEB, 0xF9}, false},
    // Reads its own flags: a stretch stepped one instruction at a time must not show TF.
    // l: inc bx; pushf; pop ax; or cx, ax; nop; nop; jmp l
    {"ReadsItsFlags", {0xFB, 0x43, 0x9C, 0x58, 0x09, 0xC1, 0x90, 0x90, 0xEB, 0xF7}, false},
    // Sleeps in HLT with interrupts on, counting wake-ups (the board sleeps to the next event
    // itself, so nothing is counted as skipped).
    {"HaltsUntilTheTick", {0xFB, 0xF4, 0x43, 0xEB, 0xFC}, false},
};

class FastForwardPrograms : public ::testing::TestWithParam<std::tuple<Program, std::uint64_t>> {};

TEST_P(FastForwardPrograms, RunTheSameBothWays) {
    const Program& p = std::get<0>(GetParam());
    const std::uint64_t seed = std::get<1>(GetParam());
    Outcome way[2];
    for (int ff = 0; ff < 2; ++ff) {
        Board b(config(ff == 1, seed));
        b.load_com(p.bytes);
        b.run_ticks(12);
        way[ff] = outcome_of(b);
        if (ff == 0) EXPECT_EQ(way[ff].skipped, 0u) << "nothing is skipped with fast-forward off";
    }
    EXPECT_EQ(way[0], way[1]) << p.name << ", seed " << seed;
    EXPECT_EQ(way[1].skipped > 0, p.idle) << "skipped " << way[1].skipped << " instructions";
    if (std::string(p.name) == "ReadsItsFlags")
        EXPECT_EQ(way[1].registers[2] & Cpu::FLAG_TF, 0u) << "the program saw TF";
}

INSTANTIATE_TEST_SUITE_P(Programs, FastForwardPrograms,
                         ::testing::Combine(::testing::ValuesIn(PROGRAMS), ::testing::Values(0u, 3u, 11u)),
                         [](const auto& info) {
                             return std::string(std::get<0>(info.param).name) + "_seed" +
                                    std::to_string(std::get<1>(info.param));
                         });

// An idle check reads back only the registers that the loop's instructions write, as the
// decoder names them. So every instruction an idle loop may hold, run on the CPU from random
// registers and flags, must change no register outside those; and the instructions that do
// something more are never part of an idle loop.
struct IdleCase { const char* text; Bytes code; };
void PrintTo(const IdleCase& c, std::ostream* os) { *os << c.text; }

const IdleCase IDLE_CASES[] = {
    {"mov ax, bx", {0x89, 0xD8}}, {"mov ah, bl", {0x88, 0xDC}}, {"mov al, [bx+si]", {0x8A, 0x00}},
    {"mov cx, [1234h]", {0x8B, 0x0E, 0x34, 0x12}}, {"mov dh, 5", {0xB6, 0x05}}, {"mov esi, [bx]", {0x66, 0x8B, 0x37}},
    {"movzx ax, bl", {0x0F, 0xB6, 0xC3}}, {"movsx edx, byte [bx]", {0x66, 0x0F, 0xBE, 0x17}},
    {"cmp ax, 5", {0x3D, 0x05, 0x00}}, {"cmp [bx], cl", {0x38, 0x0F}}, {"test al, 1", {0xA8, 0x01}},
    {"test [si], dx", {0x85, 0x14}}, {"and ax, bx", {0x21, 0xD8}}, {"or cl, [di]", {0x0A, 0x0D}},
    {"xor si, si", {0x31, 0xF6}}, {"add ax, 1", {0x05, 0x01, 0x00}}, {"adc dx, [bx]", {0x13, 0x17}},
    {"sub sp, 2", {0x83, 0xEC, 0x02}}, {"sbb bh, al", {0x18, 0xC7}}, {"inc ax", {0x40}}, {"inc bl", {0xFE, 0xC3}},
    {"dec di", {0x4F}}, {"dec eax", {0x66, 0x48}}, {"neg cx", {0xF7, 0xD9}}, {"not bp", {0xF7, 0xD5}},
    {"shl ax, 1", {0xD1, 0xE0}}, {"shr bx, cl", {0xD3, 0xEB}}, {"sar dl, 3", {0xC0, 0xFA, 0x03}},
    {"rol si, 1", {0xD1, 0xC6}}, {"ror ah, cl", {0xD2, 0xCC}}, {"lea ax, [bx+si+4]", {0x8D, 0x40, 0x04}},
    {"lea edi, [ebx+ecx*2]", {0x67, 0x66, 0x8D, 0x3C, 0x4B}}, {"nop", {0x90}}, {"xchg ax, bx", {0x93}},
    {"xchg cl, dh", {0x86, 0xF1}}, {"cbw", {0x98}}, {"cwd", {0x99}}, {"cwde", {0x66, 0x98}}, {"cdq", {0x66, 0x99}},
    {"clc", {0xF8}}, {"stc", {0xF9}}, {"cmc", {0xF5}}, {"bt ax, bx", {0x0F, 0xA3, 0xD8}},
    {"bt word [bx], 3", {0x0F, 0xBA, 0x27, 0x03}}, {"lahf", {0x9F}}, {"sahf", {0x9E}},
    {"jo", {0x70, 0x00}}, {"jno", {0x71, 0x00}}, {"jb", {0x72, 0x00}}, {"jae", {0x73, 0x00}}, {"je", {0x74, 0x00}},
    {"jne", {0x75, 0x00}}, {"jbe", {0x76, 0x00}}, {"ja", {0x77, 0x00}}, {"js", {0x78, 0x00}}, {"jns", {0x79, 0x00}},
    {"jp", {0x7A, 0x00}}, {"jnp", {0x7B, 0x00}}, {"jl", {0x7C, 0x00}}, {"jge", {0x7D, 0x00}}, {"jle", {0x7E, 0x00}},
    {"jg", {0x7F, 0x00}}, {"jcxz", {0xE3, 0x00}}, {"jecxz", {0x67, 0xE3, 0x00}}, {"jmp short", {0xEB, 0x00}},
    {"jmp near", {0xE9, 0x00, 0x00}}, {"loop", {0xE2, 0x00}}, {"loope", {0xE1, 0x00}}, {"loopne", {0xE0, 0x00}},
    {"loop with ecx", {0x67, 0xE2, 0x00}},
};

class IdleInstructions : public ::testing::TestWithParam<IdleCase> {};

TEST_P(IdleInstructions, ChangeNoRegisterTheDecoderDoesNotName) {
    static const Reg regs[Cpu::IDLE_REGISTERS] = {Reg::EAX, Reg::EBX, Reg::ECX, Reg::EDX,
                                                 Reg::ESI, Reg::EDI, Reg::EBP, Reg::ESP,
                                                 Reg::EFLAGS, Reg::CS, Reg::DS, Reg::ES,
                                                 Reg::SS, Reg::FS, Reg::GS};
    static const char* names[Cpu::IDLE_REGISTERS] = {"EAX", "EBX", "ECX", "EDX", "ESI", "EDI", "EBP", "ESP",
                                                    "EFLAGS", "CS", "DS", "ES", "SS", "FS", "GS"};
    const IdleCase& c = GetParam();
    Cpu cpu(CpuPorts{});
    constexpr std::uint16_t CODE_SEGMENT = 0x1000, CODE_IP = 0x0100;
    const std::uint32_t at = real_linear(CODE_SEGMENT, CODE_IP);
    cpu.write(at, c.code.data(), c.code.size());
    const Cpu::IdleInfo info = cpu.idle_info(at);
    ASSERT_TRUE(info.idle) << c.text << " is not taken for part of an idle loop";
    ASSERT_EQ(info.size, c.code.size()) << c.text << " decoded as another instruction";
    std::uint64_t x = 0x9E3779B97F4A7C15ull;
    auto next = [&x] {
        x ^= x << 13; x ^= x >> 7; x ^= x << 17;
        return static_cast<std::uint32_t>(x >> 16);
    };
    for (int round = 0; round < 64; ++round) {
        for (int i = 0; i < 8; ++i) cpu.set_reg32(regs[i], next());
        // Every arithmetic flag and DF at random; interrupts off, nothing asks for one anyway.
        cpu.set_flags(static_cast<std::uint16_t>(0x0002 | (next() & 0x0CD5)));
        for (int i = 10; i < 15; ++i) cpu.set_reg16(regs[i], static_cast<std::uint16_t>(next() % 0xE000));
        cpu.jump(CODE_SEGMENT, CODE_IP);
        std::uint32_t before[Cpu::IDLE_REGISTERS], after[Cpu::IDLE_REGISTERS];
        for (unsigned i = 0; i < Cpu::IDLE_REGISTERS; ++i) before[i] = cpu.reg32(regs[i]);
        const Cpu::Slice s = cpu.run(1);
        ASSERT_EQ(s.end, Cpu::SliceEnd::Limit) << c.text << ": " << s.fault;
        ASSERT_EQ(s.executed, 1u) << c.text;
        for (unsigned i = 0; i < Cpu::IDLE_REGISTERS; ++i) {
            after[i] = cpu.reg32(regs[i]);
            if (after[i] != before[i])
                EXPECT_TRUE(info.writes >> i & 1u)
                    << c.text << " changed " << names[i] << " (" << std::hex << before[i] << " -> " << after[i]
                    << "), which the decoder does not name";
        }
        if (HasFailure()) return;
    }
}

INSTANTIATE_TEST_SUITE_P(Decoded, IdleInstructions, ::testing::ValuesIn(IDLE_CASES),
                         [](const auto& info) {
                             std::string n;
                             for (const char* p = info.param.text; *p; ++p)
                                 n += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
                             return n;
                         });

TEST(IdleInstructions, WhatDoesMoreIsNeverPartOfAnIdleLoop) {
    const IdleCase cases[] = {
        {"push ax", {0x50}}, {"pop bx", {0x5B}}, {"stosb", {0xAA}}, {"out dx, al", {0xEE}}, {"in al, dx", {0xEC}},
        {"mov [bx], ax", {0x89, 0x07}}, {"xchg [bx], ax", {0x87, 0x07}}, {"inc word [bx]", {0xFF, 0x07}},
        {"pushf", {0x9C}}, {"popf", {0x9D}}, {"cli", {0xFA}}, {"sti", {0xFB}}, {"div bx", {0xF7, 0xF3}},
        {"mul cx", {0xF7, 0xE1}}, {"mov ds, ax", {0x8E, 0xD8}}, {"mov ax, es", {0x8C, 0xC0}},
        {"jmp far", {0xEA, 0x00, 0x01, 0x00, 0x10}}, {"jmp [bx]", {0xFF, 0x27}}, {"call near", {0xE8, 0x00, 0x00}},
        {"ret", {0xC3}}, {"int 3", {0xCC}}, {"int 21h", {0xCD, 0x21}}, {"hlt", {0xF4}}, {"rep movsb", {0xF3, 0xA4}},
    };
    Cpu cpu(CpuPorts{});
    for (const IdleCase& c : cases) {
        cpu.write(0x1100, c.code.data(), c.code.size());
        EXPECT_FALSE(cpu.idle_info(0x1100).idle) << c.text;
    }
}

// ---- How long a board may be left alone (what a paced front end sleeps on) ----------------------

// Runs `b` until the tick's next rising edge; returns when it came.
vtime next_tick_rise(Board& b) {
    const std::uint64_t ticks = b.ticks_so_far();
    EXPECT_TRUE(b.run_until([&] { return b.ticks_so_far() > ticks; }, 2 * b.time().tick_period()));
    return b.now();
}

// Between two ticks, a program that waits (in an idle loop or in HLT) is quiet up to the next
// rising edge of the tick (its falling edge changes nothing the CPU sees), and running it there
// changes nothing a user could see; one that computes is quiet for no time at all. Each
// program is looked at a third of the way into a tick, before the line falls.
TEST(QuietUntil, AWaitingProgramIsQuietUntilTheNextTickAndABusyOneNotAtAll) {
    const std::string still_idle = "HaltsUntilTheTick";   // idle for the board, though none is skipped
    for (const Program& p : PROGRAMS) {
        SCOPED_TRACE(p.name);
        Board b(config(true, 0));
        b.load_com(p.bytes);
        b.run_for(12 * b.time().tick_period() + b.time().tick_period() / 3);
        const vtime now = b.now(), quiet = b.quiet_until();
        const bool waits = p.idle || p.name == still_idle;
        if (!waits) {
            EXPECT_EQ(quiet, now);
            continue;
        }
        ASSERT_GT(quiet, b.scheduler().next_event_time()) << "not quiet past the falling edge";
        // Up to just before then: the same memory, the same interrupts and ticks, and still
        // quiet until the same moment; and then the tick comes.
        const Outcome before = outcome_of(b);
        b.run_for(quiet - 1 - now);
        const Outcome after = outcome_of(b);
        EXPECT_EQ(after.memory, before.memory);
        EXPECT_EQ(after.interrupts, before.interrupts);
        EXPECT_EQ(after.ticks, before.ticks);
        EXPECT_EQ(b.quiet_until(), quiet);
        EXPECT_EQ(next_tick_rise(b), quiet);
    }
}

// The falling edge counts when the PIC's inputs are level-triggered (it takes a request away),
// and when the tick has jitter (the rising edge after it is drawn only then).
TEST(QuietUntil, TheTicksFallingEdgeCountsWithLevelTriggeringOrJitter) {
    struct Case { const char* what; Bytes program; std::uint64_t seed; };
    const Case cases[] = {
        // ICW1 level-triggered, single, ICW4 needed; ICW2 08h; ICW4 8086 mode; then cli; jmp $.
        {"level-triggered", {0xB0, 0x1B, 0xE6, 0x20, 0xB0, 0x08, 0xE6, 0x21, 0xB0, 0x01, 0xE6, 0x21, 0xFA, 0xEB, 0xFE}, 0},
        {"jitter", {0xFB, 0xF4, 0x43, 0xEB, 0xFC}, 3},   // sti; l: hlt; inc bx; jmp l
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Board b(config(true, c.seed));
        b.load_com(c.program);
        b.run_for(12 * b.time().tick_period() + b.time().tick_period() / 3);
        ASSERT_TRUE(b.tick().level()) << "not between a rising and a falling edge";
        // With jitter the timer's own edge comes first and IR0's fall after it, both events
        // that are not skipped.
        const vtime fall = b.tick().next_fall();
        ASSERT_NE(fall, VTIME_NEVER);
        EXPECT_EQ(b.quiet_until(), b.scheduler().next_event_time());
        EXPECT_LE(b.quiet_until(), fall);
        b.run_for(fall - b.now());
        EXPECT_FALSE(b.tick().level()) << "IR0 did not fall when the wire said";
    }
}

// A tick has just latched its request and the program takes interrupts: there is work now.
TEST(QuietUntil, ARequestReadyToBeTakenIsWorkNow) {
    Board b(config(true, 0));
    b.load_com({0xFB, 0xEB, 0xFE});   // sti; jmp $
    b.run_ticks(3);
    next_tick_rise(b);
    EXPECT_EQ(b.quiet_until(), b.now());
    // Once the handler has run and the loop is back, quiet again until the next tick.
    b.run_for(b.time().tick_period() / 4);
    const vtime quiet = b.quiet_until();
    EXPECT_GT(quiet, b.now());
    EXPECT_EQ(next_tick_rise(b), quiet);
}

// EXAM.COM in a pause of ExamSpecial waits on the tick count: quiet from tick to tick. A typed
// key's frame is an event it is quiet up to as well.
TEST(QuietUntil, ExamSpecialPausingIsQuietUntilEachTickAndEachTypedFrame) {
    Board b(config(true, 0));
    b.load_com(Board::read_com_file(EXAM_COM_PATH));
    b.run_for(b.time().cpu_ips);   // the opening is out; the program pauses
    ASSERT_NE(b.terminal_text().find("ExamSpecial"), std::string::npos);
    for (const vtime into : {b.time().tick_period() / 5, b.time().tick_period() / 3, b.time().tick_period() * 2 / 3}) {
        next_tick_rise(b);
        b.run_for(into);
        const vtime quiet = b.quiet_until();
        EXPECT_GT(quiet, b.now()) << into << " into a tick";
        EXPECT_EQ(next_tick_rise(b), quiet) << into << " into a tick";
    }
    next_tick_rise(b);
    b.run_for(b.time().tick_period() / 3);
    const vtime typed = b.now(), frame = b.snapshot().serial[SIO0].uart.frame_time;
    ASSERT_GT(frame, 0u);
    b.type("a");
    b.run_for(frame / 2);
    EXPECT_GT(b.quiet_until(), b.now());
    EXPECT_LE(b.quiet_until(), typed + frame) << "not woken for the key's frame";
}

// ---- EXAM.COM through the board, typed at set moments ---------------------------------------------

// The whole sequence: ExamSpecial, Exam2, Exam2_A and the farewell, with a key now and then.
Outcome exam_sequence(bool fast_forward, std::uint64_t seed) {
    Board b(config(fast_forward, seed));
    b.load_com(Board::read_com_file(EXAM_COM_PATH));
    const vtime second = b.time().cpu_ips;
    b.run_for(second / 4);
    vtime at = b.now();
    for (const char* keys : {"ab09\n", "q", "abc", "q", "abc\r", "q"}) {
        b.type_at(at, keys);
        at += 2 * second;
        b.run_for(at - b.now());
    }
    b.run_for(2 * second);
    Outcome o = outcome_of(b);
    EXPECT_EQ(o.state, RunState::Exited) << "the sequence did not run to its end";
    return o;
}

class FastForwardExam : public ::testing::TestWithParam<std::uint64_t> {};

TEST_P(FastForwardExam, TheWholeSequenceIsTheSameBothWays) {
    const Outcome off = exam_sequence(false, GetParam());
    const Outcome on = exam_sequence(true, GetParam());
    EXPECT_EQ(off, on);
    EXPECT_GT(on.skipped, on.now / 2) << "most of the sequence is waiting";
}

INSTANTIATE_TEST_SUITE_P(Seeds, FastForwardExam, ::testing::Values(0u, 5u, 42u));

// ---- exboard's recorders ----------------------------------------------------------------------

std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

struct Records {
    int status = -1;
    std::string err, serial, trace, vcd;
};

Records run_exboard(const std::vector<std::string>& args, const std::string& stdin_bytes = {}) {
    char dir[] = "/tmp/exboard-ff-XXXXXX";
    if (!mkdtemp(dir)) throw std::runtime_error("mkdtemp failed");
    const std::string d = dir;
    Exboard::Setup s;
    s.args = args;
    for (const std::string& a : std::vector<std::string>{"--serial-log-file", d + "/serial", "--trace-file", d + "/trace",
                                                         "--trace-filter", "all", "--vcd-file", d + "/vcd"})
        s.args.push_back(a);
    s.args.push_back(EXAM_COM_PATH);
    if (!stdin_bytes.empty()) {
        s.input = Exboard::Input::Pipe;
        s.stdin_bytes = stdin_bytes;
    }
    Records r;
    {
        Exboard x(s);
        if (!stdin_bytes.empty()) x.close_input();
        r.status = x.wait_end();
        r.err = x.err();
    }
    r.serial = slurp(d + "/serial");
    r.trace = slurp(d + "/trace");
    r.vcd = slurp(d + "/vcd");
    for (const char* f : {"/serial", "/trace", "/vcd"}) unlink((d + f).c_str());
    rmdir(dir);
    return r;
}

void expect_same(const Records& off, const Records& on) {
    EXPECT_EQ(off.status, on.status);
    EXPECT_EQ(off.err, on.err);
    EXPECT_FALSE(off.serial.empty());
    EXPECT_TRUE(off.serial == on.serial) << "serial logs differ";
    EXPECT_FALSE(off.trace.empty());
    EXPECT_TRUE(off.trace == on.trace) << "traces differ";
    EXPECT_TRUE(off.vcd == on.vcd) << "VCDs differ";
}

struct Scenario { const char* file; std::uint64_t seed; };
void PrintTo(const Scenario& s, std::ostream* os) { *os << s.file << " seed " << s.seed; }

class FastForwardScenarios : public ::testing::TestWithParam<Scenario> {};

TEST_P(FastForwardScenarios, RecordsAreTheSameBothWays) {
    std::vector<std::string> args = {"-q", "--scenario", std::string(TESTS_DIR) + "/scenarios/" + GetParam().file};
    if (GetParam().seed) {
        for (const std::string& a :
             std::vector<std::string>{"--preempt-seed", std::to_string(GetParam().seed), "--tick-jitter", "300"})
            args.push_back(a);
    }
    const Records on = run_exboard(args);
    args.push_back("--no-fast-forward");
    const Records off = run_exboard(args);
    expect_same(off, on);
}

const Scenario SCENARIOS[] = {
    {"sequence.yaml", 0}, {"exam_special.yaml", 0}, {"exam2.yaml", 0}, {"exam2a.yaml", 0},
    {"sequence.yaml", 7}, {"exam2.yaml", 12345},
};

INSTANTIATE_TEST_SUITE_P(Scenarios, FastForwardScenarios, ::testing::ValuesIn(SCENARIOS), [](const auto& info) {
    std::string n = info.param.file;
    n = n.substr(0, n.find('.'));
    return n + "_seed" + std::to_string(info.param.seed);
});

TEST(FastForwardPiped, APipedRunIsTheSameBothWays) {
    const std::vector<std::string> args = {"--key-interval", "300ms", "--idle-exit", "3s"};
    const Records on = run_exboard(args, "ab09\nqabc");
    std::vector<std::string> off_args = args;
    off_args.push_back("--no-fast-forward");
    const Records off = run_exboard(off_args, "ab09\nqabc");
    expect_same(off, on);
}

}  // namespace
}  // namespace exboard
