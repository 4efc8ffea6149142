// What the devices put out, seen at the board: each device's outputs are wired where the board
// is put together, so a report or a status change a device makes reaches the board's
// diagnostics and probes without anyone polling for it.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "board/board.h"
#include "devices/uart16450.h"
#include "exam_fixture.h"
#include "exboard_child.h"

namespace exboard {
namespace {

using Bytes = std::vector<std::uint8_t>;

std::vector<std::string> diagnostics_of(const Bytes& program) {
    Board board;
    board.load_com(program);
    board.run_for(board.time().from_seconds(0.01));
    EXPECT_EQ(board.state(), RunState::Exited);
    return {board.diagnostics().begin(), board.diagnostics().end()};
}

std::string joined(const std::vector<std::string>& lines) {
    std::string s;
    for (const auto& l : lines) s += l + "\n";
    return s;
}

// 8259A commands the model accepts without carrying them out, and one it carries out.
struct PicCommand {
    const char* name;
    Bytes program;
    const char* report;   // what the board's diagnostics must say; nullptr: nothing
};
void PrintTo(const PicCommand& c, std::ostream* os) { *os << c.name; }

constexpr std::uint8_t INT20[] = {0xCD, 0x20};
Bytes then_exit(Bytes code) {
    code.insert(code.end(), std::begin(INT20), std::end(INT20));
    return code;
}

const PicCommand PIC_COMMANDS[] = {
    {"RotateOnNonSpecificEoi", then_exit({0xB0, 0xA0, 0xE6, 0x20}),   // mov al,0A0h; out 20h,al
     "8259A: priority rotation (OCW2 A0h) is not modelled; priority stays fixed with IR0 highest"},
    {"RotateOnSpecificEoi", then_exit({0xB0, 0xE3, 0xE6, 0x20}),
     "8259A: priority rotation (OCW2 E3h) is not modelled"},
    {"SetPriority", then_exit({0xB0, 0xC4, 0xE6, 0x20}), "8259A: priority rotation (OCW2 C4h) is not modelled"},
    // ICW1 (edge, single, ICW4 needed), ICW2 vectors from 8, ICW4 without the 8086 bit.
    {"Mcs80Mode", then_exit({0xB0, 0x13, 0xE6, 0x20, 0xB0, 0x08, 0xE6, 0x21, 0xB0, 0x00, 0xE6, 0x21}),
     "8259A: ICW4 selects MCS-80/85 mode, which is not modelled"},
    {"PlainEoi", then_exit({0xB0, 0x20, 0xE6, 0x20}), nullptr},
};

class BoardPicReports : public ::testing::TestWithParam<PicCommand> {};

TEST_P(BoardPicReports, ReachTheBoardsDiagnosticsOnce) {
    const PicCommand& c = GetParam();
    // The command twice: the PIC names each kind once.
    Bytes twice(c.program.begin(), c.program.end() - 2);
    twice.insert(twice.end(), c.program.begin(), c.program.end());
    const std::vector<std::string> d = diagnostics_of(twice);
    if (!c.report) {
        EXPECT_TRUE(d.empty()) << joined(d);
        return;
    }
    ASSERT_EQ(d.size(), 1u) << joined(d);
    EXPECT_EQ(d[0].rfind(c.report, 0), 0u) << d[0];
}

INSTANTIATE_TEST_SUITE_P(Commands, BoardPicReports, ::testing::ValuesIn(PIC_COMMANDS),
                         [](const auto& info) { return std::string(info.param.name); });

// The nasm-built program, through the exboard command in each of its modes.
TEST(BoardPicReports, TheCommandLineShowsTheReportOnStandardError) {
    const std::string report =
        "8259A: priority rotation (OCW2 A0h) is not modelled; priority stays fixed with IR0 highest\n";
    struct Mode { const char* name; std::vector<std::string> args; };
    const Mode modes[] = {
        {"piped", {PIC_ROTATE_COM_PATH}},
        {"scripted", {"--timeout", "1s", PIC_ROTATE_COM_PATH}},
    };
    for (const Mode& m : modes) {
        SCOPED_TRACE(m.name);
        childtest::Exboard::Setup s;
        s.args = m.args;
        s.input = childtest::Exboard::Input::Pipe;
        childtest::Exboard run(s);
        run.close_input();
        const int status = run.wait_end();
        ASSERT_TRUE(WIFEXITED(status)) << childtest::describe_status(status);
        EXPECT_EQ(WEXITSTATUS(status), 0) << run.err();
        EXPECT_NE(run.err().find(report), std::string::npos) << run.err();
    }
}

// The UART's DR and THRE changes reach the probes at the instant they happen, each one once:
// a THR write by the program and the frame's end, with nothing polling the UART in between.
TEST(BoardUartStatus, EachChangeReachesTheProbesWhenItHappens) {
    Board board;
    std::vector<ProbeEvent> seen;
    board.add_probe([&](const ProbeEvent& e) {
        // SIO0's: SIO1 reports its own power-on status too.
        if (((e.kind == ProbeKind::UartStatus || e.kind == ProbeKind::LineTx) && e.serial == SIO0) ||
            (e.kind == ProbeKind::Io && e.port == 0x3F8 && e.origin == Origin::Program))
            seen.push_back(e);
    });
    // mov dx,3F8h; mov al,'A'; out dx,al; out dx,al; then spin until both have gone; int 20h
    board.load_com({0xBA, 0xF8, 0x03, 0xB0, 0x41, 0xEE, 0xEE, 0xCD, 0x20});
    board.run_for(board.time().from_seconds(0.01));
    ASSERT_EQ(board.state(), RunState::Exited);
    std::vector<std::string> got;
    for (const ProbeEvent& e : seen) {
        std::string s = e.kind == ProbeKind::UartStatus ? "lsr " + std::to_string(e.value)
                        : e.kind == ProbeKind::Io       ? "thr"
                                                        : "tx";
        got.push_back(s + " @" + std::to_string(e.when));
    }
    const vtime frame = board.uart().frame_time();
    // Power-on: THRE and TEMT (0x60). The first byte goes straight to the shift register
    // (THRE stays), the second fills THR (LSR 0); the first frame's end moves it on (THRE
    // again, 0x20); the second frame's end sets only TEMT, which is no status change.
    ASSERT_GE(seen.size(), 2u);
    const vtime t = seen[1].when;
    const std::vector<std::string> want = {
        "lsr 96 @0",
        "thr @" + std::to_string(t),
        "thr @" + std::to_string(t + 1),   // the write, then the change it causes
        "lsr 0 @" + std::to_string(t + 1),
        "tx @" + std::to_string(t + frame),
        "lsr 32 @" + std::to_string(t + frame),
        "tx @" + std::to_string(t + 2 * frame),
    };
    EXPECT_EQ(got, want);
}

// ---- faults name the instruction ---------------------------------------------------------------

struct Faulting { const char* name; Bytes program; const char* instruction; };
void PrintTo(const Faulting& f, std::ostream* os) { *os << f.name; }

const Faulting FAULTING[] = {
    {"Ud2", {0x90, 0x0F, 0x0B}, "ud2 (0F 0B)"},                          // nop; ud2
    {"MovToCs", {0x8E, 0xC8}, "mov cs, ax (8E C8)"},
    {"NoInstruction", {0xFF, 0xFF, 0x3A, 0x91, 0x07}, "FF FF 3A 91 (no instruction)"},
};

class BoardFaults : public ::testing::TestWithParam<Faulting> {};

TEST_P(BoardFaults, NameTheInstructionAsCapstoneReadsIt) {
    const Faulting& f = GetParam();
    Board board;
    board.load_com(f.program);
    board.run_for(board.time().from_seconds(0.01));
    ASSERT_EQ(board.state(), RunState::Faulted);
    EXPECT_EQ(board.fault().what, "invalid opcode");
    EXPECT_EQ(board.fault().instruction, f.instruction);
}

INSTANTIATE_TEST_SUITE_P(Programs, BoardFaults, ::testing::ValuesIn(FAULTING),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- the snapshot -----------------------------------------------------------------------------

// What the views read, on EXAM.COM as it goes: NUVEK's console, then Exam2 with its own
// handler, a byte in flight, a key typed and taken.
TEST(BoardSnapshot, FollowsEXAMThroughNuvekAndExam2) {
    examtest::ExamBoard exam;
    Board& b = exam.board();
    BoardSnapshot s = b.snapshot();
    EXPECT_EQ(s.state, RunState::Running);
    EXPECT_EQ(s.cpu.cs, b.psp_segment());
    EXPECT_EQ(s.cpu.ip, 0x100);
    EXPECT_EQ(s.pic.imr, 0xEE);   // NUVEK serves IRQ0 and IRQ4
    EXPECT_FALSE(s.serial[SIO0].irq_masked);
    EXPECT_TRUE(s.pic.masked(1));
    EXPECT_EQ(s.pic.vector_base, 0x08);
    EXPECT_EQ(s.serial[SIO0].uart.lsr, 0x60);
    EXPECT_FALSE(s.serial[SIO0].uart.transmitter_busy);

    ASSERT_TRUE(exam.run_until_text(examtest::special_opening()));
    s = b.snapshot();
    EXPECT_EQ(s.vector_0c.owner, VectorOwner::Nuvek);
    EXPECT_EQ(s.vector_0c.handler, b.nuvek_vector(0x0C));
    EXPECT_EQ(s.vector_1c.owner, VectorOwner::Program);
    EXPECT_EQ(s.vector_1c.handler.segment, b.psp_segment());
    EXPECT_EQ(s.serial[SIO0].uart.ier, 0x01);
    EXPECT_EQ(s.serial[SIO0].uart.divisor, 13);
    EXPECT_EQ(s.serial[SIO0].uart.frame_time, b.time().frame_time(13));
    EXPECT_GT(s.ticks, 0u);
    EXPECT_EQ(s.ticks, b.ticks_so_far());
    EXPECT_EQ(s.now, b.now());
    EXPECT_DOUBLE_EQ(s.seconds, b.time().to_seconds(b.now()));

    // Typed bytes wait on the line, then reach the UART: DR set, IRQ4 raised, INT to the CPU.
    const std::size_t mark = exam.mark();
    b.type("q");
    EXPECT_EQ(b.snapshot().serial[SIO0].typing_queued, 1u);
    ASSERT_TRUE(exam.run_until_text(examtest::exam2_opening(), mark));
    exam.run_ticks(5);
    s = b.snapshot();
    EXPECT_EQ(s.vector_0c.owner, VectorOwner::Program);
    EXPECT_EQ(s.serial[SIO0].typing_queued, 0u);
    const std::uint64_t taken = s.interrupts_delivered;
    const bool lit = s.led_lit;
    exam.wait_early_in_pause();
    b.type("x");
    ASSERT_TRUE(b.run_until([&b] { return (b.snapshot().serial[SIO0].uart.lsr & 0x01) != 0; }, b.time().from_seconds(0.1)));
    s = b.snapshot();
    EXPECT_TRUE(s.serial[SIO0].uart.irq);
    EXPECT_EQ(s.serial[SIO0].uart.iir, 0x04);             // received data available
    EXPECT_TRUE(s.pic.irr & 0x10 || s.pic.isr & 0x10);
    b.run_ticks(1);
    s = b.snapshot();
    EXPECT_EQ(s.serial[SIO0].uart.lsr & 0x01, 0);         // the handler took it
    EXPECT_GT(s.interrupts_delivered, taken);
    EXPECT_EQ(s.serial[SIO0].uart.overruns, 0u);

    exam.run_ticks(examtest::POLL_TICKS + 2);
    EXPECT_NE(b.snapshot().led_lit, lit) << "the LED did not follow the key";
}

TEST(BoardSnapshot, SaysHowTheRunEnded) {
    Board board;
    EXPECT_EQ(board.snapshot().state, RunState::NotLoaded);
    board.load_com({0xB8, 0x07, 0x4C, 0xCD, 0x21});   // mov ax,4C07h; int 21h
    board.run_for(board.time().from_seconds(0.01));
    const BoardSnapshot s = board.snapshot();
    EXPECT_EQ(s.state, RunState::Exited);
    EXPECT_EQ(s.exit_status, 7);
}

}  // namespace
}  // namespace exboard
