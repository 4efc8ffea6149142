// What the devices put out, seen at the board: each device's outputs are wired where the board
// is put together, so a report or a status change a device makes reaches the board's
// diagnostics and probes without anyone polling for it.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "board/board.h"
#include "devices/uart16450.h"
#include "exboard_child.h"

namespace exboard {
namespace {

using Bytes = std::vector<std::uint8_t>;

std::vector<std::string> diagnostics_of(const Bytes& program) {
    Board board;
    board.load_com(program);
    board.run_for(board.time().from_seconds(0.01));
    EXPECT_EQ(board.state(), RunState::Exited);
    return board.diagnostics();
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
        if (e.kind == ProbeKind::UartStatus || (e.kind == ProbeKind::Io && e.port == 0x3F8 && e.origin == Origin::Program) ||
            e.kind == ProbeKind::LineTx)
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
        "lsr 0 @" + std::to_string(t + 1),
        "thr @" + std::to_string(t + 1),
        "tx @" + std::to_string(t + frame),
        "lsr 32 @" + std::to_string(t + frame),
        "tx @" + std::to_string(t + 2 * frame),
    };
    EXPECT_EQ(got, want);
}

}  // namespace
}  // namespace exboard
