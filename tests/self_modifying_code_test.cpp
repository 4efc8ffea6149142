// A program that writes over its own code runs the code it wrote, and is counted exactly:
// Unicorn throws away what it translated from the bytes written, in a block that has run
// before and in the block that is running. A twin of the program makes the same stores into a
// data byte beside the code instead; it runs the same instructions, so it must reach its end
// at the same virtual time, with its bytes on the terminal at the same times.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "board/board.h"

namespace exboard {
namespace {

using Bytes = std::vector<std::uint8_t>;

std::uint8_t lo(std::uint16_t a) { return static_cast<std::uint8_t>(a & 0xFF); }
std::uint8_t hi(std::uint16_t a) { return static_cast<std::uint8_t>(a >> 8); }

// `first` and `second` are where the two INC instructions store: the immediates of the two
// MOV DL below (104h, 113h) or a data byte (120h).
Bytes patching_program(std::uint16_t first, std::uint16_t second) {
    return {
        0xB9, 0x03, 0x00,                           // 0100 mov cx, 3
        0xB2, 0x30,                                 // 0103 mov dl, '0'
        0xB4, 0x02,                                 // 0105 mov ah, 2
        0xCD, 0x21,                                 // 0107 int 21h      ; ends the block
        0xFE, 0x06, lo(first), hi(first),           // 0109 inc byte [first]: the block before
        0xE2, 0xF4,                                 // 010D loop 0103
        0xB9, 0x03, 0x00,                           // 010F mov cx, 3
        0xB2, 0x41,                                 // 0112 mov dl, 'A'
        0xFE, 0x06, lo(second), hi(second),         // 0114 inc byte [second]: this block
        0xB4, 0x02,                                 // 0118 mov ah, 2
        0xCD, 0x21,                                 // 011A int 21h
        0xE2, 0xF4,                                 // 011C loop 0112
        0xCD, 0x20,                                 // 011E int 20h
        0x00,                                       // 0120 the data byte
    };
}

struct Outcome {
    RunState state;
    vtime end;
    std::string text;
    std::vector<vtime> when;
};

Outcome run(const Bytes& program, bool fast_forward, std::uint64_t seed) {
    BoardConfig c;
    c.fast_forward = fast_forward;
    c.preempt_seed = seed;
    c.preempt_max_slice = 3;
    Board b(c);
    b.load_com(program);
    b.run_until([&] { return b.state() != RunState::Running; }, b.time().from_seconds(1));
    Outcome r{b.state(), b.now(), b.terminal_text(), {}};
    for (const auto& t : b.terminal()) r.when.push_back(t.when);
    return r;
}

TEST(SelfModifyingCode, RunsWhatItWroteAndIsCountedExactly) {
    struct Case { const char* name; bool fast_forward; std::uint64_t seed; };
    const Case cases[] = {
        {"plain", true, 0}, {"every instruction", false, 0}, {"preempted, seed 1", true, 1},
        {"preempted, seed 7", true, 7}, {"preempted, seed 99", false, 99},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        const Outcome patched = run(patching_program(0x104, 0x113), k.fast_forward, k.seed);
        const Outcome twin = run(patching_program(0x120, 0x120), k.fast_forward, k.seed);
        ASSERT_EQ(patched.state, RunState::Exited);
        ASSERT_EQ(twin.state, RunState::Exited);
        EXPECT_EQ(patched.text, "012ABC");
        EXPECT_EQ(twin.text, "000AAA");
        EXPECT_EQ(patched.end, twin.end);
        EXPECT_EQ(patched.when, twin.when);
    }
}

// A store that changes where the instructions of a block begin, keeping the block's start
// and length: the loop at 0106 runs four NOPs and LOOP (five instructions a time round),
// then is rewritten to MOV AX, 1234h, NOP and LOOP (three). Its twin writes the same bytes
// into data instead and goes round the NOPs again. Counted from the code as it now is, the
// rewritten program ends two instructions a time round sooner, with AL from the new MOV.
Bytes reshaping_program(std::uint16_t target) {
    const std::uint16_t third = static_cast<std::uint16_t>(target + 2);
    return {
        0xB8, 0x41, 0x00,                                  // 0100 mov ax, 'A'
        0xB9, 0x03, 0x00,                                  // 0103 mov cx, 3
        0x90, 0x90, 0x90, 0x90,                            // 0106 l: nop x4 (or mov ax, 1234h; nop)
        0xE2, 0xFA,                                        // 010A loop l
        0x80, 0x3E, 0x40, 0x01, 0x01,                      // 010C cmp byte [0140], 1
        0x74, 0x12,                                        // 0111 je done
        0xC6, 0x06, 0x40, 0x01, 0x01,                      // 0113 mov byte [0140], 1
        0xC7, 0x06, lo(target), hi(target), 0xB8, 0x34,    // 0118 mov word [target], 34B8h
        0xC6, 0x06, lo(third), hi(third), 0x12,            // 011E mov byte [target+2], 12h
        0xEB, 0xDE,                                        // 0123 jmp 0103
        0x88, 0xC2,                                        // 0125 done: mov dl, al
        0xB4, 0x02,                                        // 0127 mov ah, 2
        0xCD, 0x21,                                        // 0129 int 21h
        0xCD, 0x20,                                        // 012B int 20h
        0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,    // 012D
        0x00, 0x00, 0x00,                                  // 0135
        0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,    // 0138 the twin's data
        0x00,                                              // 0140 the phase flag
    };
}

TEST(SelfModifyingCode, ABlockRewrittenToOtherInstructionsIsCountedAsItNowIs) {
    struct Case { const char* name; bool fast_forward; std::uint64_t seed; };
    const Case cases[] = {
        {"plain", true, 0}, {"every instruction", false, 0}, {"preempted, seed 3", true, 3},
        {"preempted, seed 11", false, 11},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        const Outcome rewritten = run(reshaping_program(0x106), k.fast_forward, k.seed);
        const Outcome twin = run(reshaping_program(0x138), k.fast_forward, k.seed);
        ASSERT_EQ(rewritten.state, RunState::Exited);
        ASSERT_EQ(twin.state, RunState::Exited);
        EXPECT_EQ(rewritten.text, "4");
        EXPECT_EQ(twin.text, "A");
        EXPECT_EQ(rewritten.end + 3 * 2, twin.end);
    }
}

// The same rewrite in loops of every length: `before` and `after` NOPs around the four bytes
// written (NOPs, or MOV AX, 1234h and NOP), so that the bytes that change lie at the start,
// the end or the middle of a block up to 27 bytes long. Its twin writes into data instead.
Bytes reshaping_loop(bool rewrite, unsigned before, unsigned after) {
    Bytes p = {0xB8, 0x41, 0x00, 0xB9, 0x03, 0x00};   // 0100 mov ax, 'A' / 0103 mov cx, 3
    const std::uint16_t loop_top = 0x106;
    p.insert(p.end(), before + 4 + after, 0x90);      // l: the NOPs
    const std::uint16_t rel = static_cast<std::uint16_t>(loop_top - (0x100 + p.size() + 2));
    p.insert(p.end(), {0xE2, lo(rel)});                // loop l
    // The rest as above, at addresses that depend on the loop's length.
    const std::uint16_t after_loop = static_cast<std::uint16_t>(0x100 + p.size());
    const std::uint16_t done = static_cast<std::uint16_t>(after_loop + 5 + 2 + 5 + 6 + 5 + 2);
    const std::uint16_t data = static_cast<std::uint16_t>(done + 8), flag = static_cast<std::uint16_t>(data + 4);
    const std::uint16_t target = rewrite ? static_cast<std::uint16_t>(loop_top + before) : data;
    const std::uint16_t third = static_cast<std::uint16_t>(target + 2);
    const std::uint16_t back = static_cast<std::uint16_t>(0x103 - (done));
    p.insert(p.end(), {
        0x80, 0x3E, lo(flag), hi(flag), 0x01,              // cmp byte [flag], 1
        0x74, static_cast<std::uint8_t>(done - (after_loop + 7)),   // je done
        0xC6, 0x06, lo(flag), hi(flag), 0x01,              // mov byte [flag], 1
        0xC7, 0x06, lo(target), hi(target), 0xB8, 0x34,    // mov word [target], 34B8h
        0xC6, 0x06, lo(third), hi(third), 0x12,            // mov byte [target+2], 12h
        0xEB, lo(back),                                    // jmp 0103
        0x88, 0xC2, 0xB4, 0x02, 0xCD, 0x21, 0xCD, 0x20,    // done: mov dl, al / mov ah, 2 / int 21h / int 20h
        0x00, 0x00, 0x00, 0x00,                            // the twin's data
        0x00,                                              // the phase flag
    });
    return p;
}

TEST(SelfModifyingCode, ALoopOfAnyLengthRewrittenAnywhereInItIsCountedAsItNowIs) {
    struct Case { unsigned before, after; };
    const Case cases[] = {{0, 0}, {0, 1}, {1, 1}, {2, 2}, {0, 12}, {12, 0}, {8, 8}, {10, 11}, {6, 15}};
    for (const Case& k : cases) {
        for (const bool fast_forward : {true, false}) {
            SCOPED_TRACE("a loop of " + std::to_string(k.before + 6 + k.after) + " bytes, written at " +
                         std::to_string(k.before) + (fast_forward ? "" : ", every instruction"));
            const Outcome rewritten = run(reshaping_loop(true, k.before, k.after), fast_forward, 0);
            const Outcome twin = run(reshaping_loop(false, k.before, k.after), fast_forward, 0);
            ASSERT_EQ(rewritten.state, RunState::Exited);
            ASSERT_EQ(twin.state, RunState::Exited);
            EXPECT_EQ(rewritten.text, "4");
            EXPECT_EQ(twin.text, "A");
            EXPECT_EQ(rewritten.end + 3 * 2, twin.end);
        }
    }
}

// A routine run once, then, after more blocks than the CPU keeps decoded (the table starts
// afresh), written over by a store into a page that took stores before: it runs as written.
TEST(SelfModifyingCode, CodeRewrittenAfterTheBlockTableStartedAfreshRunsAsWritten) {
    for (const bool fast_forward : {true, false}) {
        SCOPED_TRACE(fast_forward ? "fast-forward" : "every instruction");
        const Outcome r = run(Board::read_com_file(REWRITES_AFTER_MANY_BLOCKS_COM_PATH), fast_forward, 0);
        ASSERT_EQ(r.state, RunState::Exited);
        EXPECT_EQ(r.text, "AB");
    }
}

}  // namespace
}  // namespace exboard
