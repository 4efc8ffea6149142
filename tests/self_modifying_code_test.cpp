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

// `first` and `second` are where the two INC instructions store: the immediates of the two
// MOV DL below (104h, 113h) or a data byte (120h).
Bytes patching_program(std::uint16_t first, std::uint16_t second) {
    const auto lo = [](std::uint16_t a) { return static_cast<std::uint8_t>(a & 0xFF); };
    const auto hi = [](std::uint16_t a) { return static_cast<std::uint8_t>(a >> 8); };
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

}  // namespace
}  // namespace exboard
