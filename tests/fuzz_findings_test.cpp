// What fuzzing found, kept as tests (inputs from fuzz/ runs, shortened by hand).
#include <gtest/gtest.h>

#include <string>

#include "board/board.h"
#include "text/charset.h"

namespace exboard {
namespace {

// Typed C1 controls (U+0080-U+009F, e.g. the UTF-8 C2 9E) go on the line as the single bytes
// 0x80-0x9F, as EUC-KR carries its C1 set; the screen shows such a byte as U+FFFD, since none
// of 0x80-0xA0 starts a character. So typing one is the one case where what is typed does not
// come back on the screen as typed; everything around it does.
TEST(FuzzFindings, TypedC1ControlGoesOnTheLineAsItsByteAndShowsAsReplacement) {
    KeyEncoder encoder;
    const std::string line = encoder.encode(std::string("\x02\xC2\x9E#", 4));
    encoder.flush();
    EXPECT_EQ(line, std::string("\x02\x9E#", 3));
    EXPECT_EQ(encoder.rejected_total(), 0u);
    LineDecoder decoder;
    std::string screen = decoder.decode(line);
    screen += decoder.flush();
    EXPECT_EQ(screen, std::string("\x02") + REPLACEMENT_CHARACTER + "#");
    EXPECT_EQ(decoder.replaced(), 1u);
}

// A program that takes BOUND's and the invalid opcode's interrupts in a handler of its own
// data, which stores as it goes: where a slice's last instructions were stepped one at a time,
// Unicorn reported a block of the handler one byte longer than its one instruction, so the
// slice stopped at that block's entry, again and again, and never ended. Each slice must end, and
// the run within its time, like any program's.
TEST(FuzzFindings, ASteppedStretchIntoAHandlerThatStoresEndsItsSlice) {
    for (const std::uint64_t seed : {0u, 1u, 5u}) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        BoardConfig c;
        c.preempt_seed = seed;
        Board b(c);
        b.load_program(Board::read_program_file(TESTS_DIR "/fuzz_findings/stepped_handler_store.com"));
        const vtime span = b.time().from_seconds(0.3);
        b.run_for(span);
        EXPECT_LE(b.now(), span + b.time().from_seconds(0.01));
    }
}

// A program that stores over its own loop (STOSB walking up from the PSP) and writes DR7 in
// it, a new execute breakpoint each time round. One store made the byte before its MOV DR7
// an 8F, which Unicorn runs as POP DI where a 386 has no instruction: the block's decoding had
// no MOV DR7 where Unicorn ran one, Unicorn ran it itself, and its breakpoint code threw away
// every translation under the running block, which killed the process. A 386 raises invalid
// opcode at the 8F.
TEST(FuzzFindings, AStoreThatMakesA386InvalidOpcodeBeforeAMovToDr7FaultsThere) {
    Board b;
    b.load_program(Board::read_program_file(TESTS_DIR "/fuzz_findings/dr7_after_stored_pop.com"));
    b.run_for(b.time().from_seconds(0.1));
    ASSERT_EQ(b.state(), RunState::Faulted);
    EXPECT_EQ(b.fault().what, "invalid opcode");
    EXPECT_EQ(b.fault().cs, 0x0800);
    EXPECT_EQ(b.fault().ip, 0x013C);
}

}  // namespace
}  // namespace exboard
