// The board as it is put together: power-on (the same for a first load and a restart), and
// the serial ports wired from the board's table, each named by its number.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

#include "board/board.h"

namespace exboard {
namespace {

using Bytes = std::vector<std::uint8_t>;

// What a probe saw, with its time from the start of the run: two runs from power-on compare
// equal when the board met each program the same way.
using Seen = std::tuple<vtime, ProbeKind, bool, std::uint16_t, std::uint32_t, int, std::uint8_t>;

std::vector<Seen> run_from(Board& board, std::vector<Seen>& seen, vtime start) {
    seen.clear();
    board.run_for(board.time().from_seconds(0.1));
    std::vector<Seen> rebased;
    for (Seen s : seen) {
        std::get<0>(s) -= start;
        rebased.push_back(s);
    }
    return rebased;
}

// A program that leaves the board otherwise than it found it: a debug breakpoint on its own
// first instruction (hit only if the debug registers outlive the run), a byte on the line, and
// a delay loop long enough for timer ticks to come.
const Bytes LEAVES_ITS_MARK = {
    0x66, 0xB8, 0x00, 0x81, 0x00, 0x00,   // mov eax, 8100h   ; 0800:0100, the first instruction
    0x0F, 0x23, 0xC0,                     // mov dr0, eax
    0x66, 0xB8, 0x01, 0x00, 0x00, 0x00,   // mov eax, 1       ; L0, on execution
    0x0F, 0x23, 0xF8,                     // mov dr7, eax
    0xB4, 0x02, 0xB2, 'A', 0xCD, 0x21,    // print 'A'
    0xB9, 0x00, 0x00,                     // mov cx, 0
    0xE2, 0xFE,                           // loop $
    0xCD, 0x20,                           // int 20h
};

TEST(BoardPowerOn, ARestartMeetsTheProgramAsTheFirstLoadDid) {
    Board board;
    std::vector<Seen> seen;
    board.add_probe([&](const ProbeEvent& e) {
        seen.emplace_back(e.when, e.kind, e.level, e.port, e.value, e.irq, e.vector);
    });
    // The tick's phase must start afresh too: the restart comes in the middle of a tick period.
    const vtime first_start = board.now();
    seen.clear();
    board.load_com(LEAVES_ITS_MARK);
    std::vector<Seen> boot = seen;
    const std::vector<Seen> first = run_from(board, seen, first_start);
    ASSERT_EQ(board.state(), RunState::Exited) << board.fault().what;
    board.run_for(board.time().tick_period() / 3);

    const vtime second_start = board.now();
    seen.clear();
    board.restart();
    std::vector<Seen> reboot = seen;
    const std::vector<Seen> second = run_from(board, seen, second_start);
    ASSERT_EQ(board.state(), RunState::Exited) << board.fault().what;
    for (Seen& s : boot) std::get<0>(s) -= first_start;
    for (Seen& s : reboot) std::get<0>(s) -= second_start;
    // Putting the last run away may first take a request line low (the tick's, the UART's);
    // from there on the board boots as it did.
    while (!reboot.empty() && std::get<1>(reboot.front()) == ProbeKind::IrqLevel && !std::get<2>(reboot.front()))
        reboot.erase(reboot.begin());
    EXPECT_EQ(reboot, boot);
    ASSERT_GT(first.size(), 10u);
    EXPECT_EQ(second, first);
    EXPECT_EQ(board.terminal_text(), "AA");
}

// The snapshot lists the board's serial ports in their table's order, each with where it is
// wired and its line's state as the program left it.
TEST(BoardSerialPorts, TheSnapshotNamesEachPortWithItsWiring) {
    Board board;
    board.load_com({
        0xE4, 0x21,         // in al, 21h
        0x0C, 0x10,         // or al, 10h        ; IRQ4 masked
        0xE6, 0x21,         // out 21h, al
        0xBA, 0xFF, 0x03,   // mov dx, 3FFh      ; SIO0's scratch register
        0xB0, 0x5A,         // mov al, 5Ah
        0xEE,               // out dx, al
        0xEB, 0xFE,         // jmp $
    });
    const BoardSnapshot before = board.snapshot();
    ASSERT_EQ(before.serial.size(), board.serial_ports());
    ASSERT_EQ(before.serial.size(), 2u);
    const SerialSnapshot& booted = before.serial[SIO0];
    EXPECT_EQ(booted.port, SIO0);
    EXPECT_STREQ(booted.name, "SIO0");
    EXPECT_EQ(booted.base, 0x3F8);
    EXPECT_EQ(booted.irq, 4);
    EXPECT_FALSE(booted.irq_masked);   // NUVEK lets the console's interrupt through
    EXPECT_EQ(booted.uart.divisor, 13);
    const SerialSnapshot& second = before.serial[1];
    EXPECT_EQ(second.port, 1u);
    EXPECT_STREQ(second.name, "SIO1");
    EXPECT_EQ(second.base, 0x2F8);
    EXPECT_EQ(second.irq, 3);

    board.type(SIO0, "ab");
    board.run_for(1000);
    const SerialSnapshot now = board.snapshot().serial[SIO0];
    EXPECT_TRUE(now.irq_masked);
    EXPECT_EQ(now.uart.scr, 0x5A);
    EXPECT_EQ(now.typing_queued, 2u);
}

// A serial port the board does not have is refused by its number, and the ports there are
// keep what was typed on them.
TEST(BoardSerialPorts, APortTheBoardDoesNotHaveIsNamed) {
    Board board;
    board.load_com({0xEB, 0xFE});   // jmp $
    board.type(SIO0, "k");
    const std::pair<const char*, std::function<void()>> calls[] = {
        {"type", [&] { board.type(2, "x"); }},
        {"type_at", [&] { board.type_at(2, board.now(), "x"); }},
        {"send_break", [&] { board.send_break(2); }},
        {"typing_idle", [&] { (void)board.typing_idle(2); }},
        {"typing_queued", [&] { (void)board.typing_queued(2); }},
        {"overrun_count", [&] { (void)board.overrun_count(2); }},
        {"uart", [&] { (void)board.uart(2); }},
        {"line_output", [&] { (void)board.line_output(2); }},
        {"receive_frame", [&] { board.receive_frame(2, 'x', board.now()); }},
    };
    for (const auto& call : calls) {
        SCOPED_TRACE(call.first);
        try {
            call.second();
            ADD_FAILURE() << "port 2 was taken";
        } catch (const std::out_of_range& e) {
            EXPECT_STREQ(e.what(), "no serial port 2 on this board (it has SIO0, SIO1)");
        }
    }
    EXPECT_EQ(board.typing_queued(SIO0), 1u);
    EXPECT_EQ(board.state(), RunState::Running);
}

}  // namespace
}  // namespace exboard
