// The board's second serial unit and the lines its ports can be on: SIO1 at its own ports
// and interrupt, driven by a scenario that names the port, and the two ports joined by a
// null-modem cable. The programs are nasm-built (tests/programs/).
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "automation/options.h"
#include "automation/scenario_recorder.h"
#include "automation/vcd.h"
#include "automation_vcd_reader.h"

#include "automation/scenario.h"
#include "automation/session.h"
#include "automation/target.h"
#include "board/board.h"
#include "frontend/cable.h"
#include "machine/io_bus.h"

namespace exboard {
namespace {

// Each unit answers at its DOS-compatible ports and at the same eight in the expanded I/O
// space: the scratch register written at one address reads back at the other.
TEST(SerialPortWiring, EachUnitAnswersInBothMaps) {
    struct Case {
        const char* unit;
        std::uint16_t written, read;
    };
    const Case cases[] = {
        {"SIO0", 0x3FF, 0xF4FF},
        {"SIO0", 0xF4FF, 0x3FF},
        {"SIO1", 0x2FF, 0xF8FF},
        {"SIO1", 0xF8FF, 0x2FF},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.unit) + " written at " + std::to_string(c.written));
        Board board;
        board.load_com({0xEB, 0xFE});   // jmp $
        board.bus().out(c.written, 1, 0xA5);
        EXPECT_EQ(board.bus().in(c.read, 1), 0xA5u);
        EXPECT_STREQ(board.bus().device_name(c.read), c.unit);
        const unsigned port = c.unit[3] - '0';
        EXPECT_EQ(board.snapshot().serial[port].uart.scr, 0xA5);
        EXPECT_EQ(board.snapshot().serial[1 - port].uart.scr, 0x00);
    }
}

struct LineFrame {
    unsigned port;
    bool received;   // a LineRx, else a LineTx
    std::uint8_t byte;
    vtime start, end;
};

std::vector<LineFrame>* watch_lines(Board& board) {
    auto* frames = new std::vector<LineFrame>;
    board.add_probe([frames](const ProbeEvent& e) {
        if (e.kind == ProbeKind::LineRx || e.kind == ProbeKind::LineTx)
            frames->push_back({e.serial, e.kind == ProbeKind::LineRx, static_cast<std::uint8_t>(e.value), e.start, e.when});
    });
    return frames;
}

// The interrupt-driven echo on SIO1 at 9600 bit/s, with SIO0 at 19200: the scenario types on
// SIO1 and waits for the echo there, and for the program's words on the console.
TEST(SerialPortWiring, InterruptDrivenEchoOnSio1DrivenByAScenario) {
    Board board;
    board.load_com(Board::read_com_file(SIO1_ECHO_COM_PATH));
    std::unique_ptr<std::vector<LineFrame>> frames(watch_lines(board));
    const Scenario scenario = parse_scenario(
        "version: 1\n"
        "steps:\n"
        "  - wait-serial: 'ready'\n"
        "  - write-serial: {port: 1, text: 'abc'}\n"
        "  - wait-serial: {port: 1, text: 'abc', timeout: 1s}\n"
        "  - write-serial: {port: 1, text: 'q'}\n"
        "  - wait-serial: {text: 'bye', timeout: 1s}\n"
        "  - expect-exit: {status: 0, timeout: 1s}\n",
        "sio1.yaml", board.time());
    BoardTarget target(board);
    SessionConfig config;
    config.scenario = &scenario;
    config.timeout = board.time().from_seconds(10);
    std::ostringstream status;
    const Outcome o = run_session(target, config, &status);
    ASSERT_EQ(o.verdict, Verdict::Pass) << o.where << ": " << o.reason;
    EXPECT_EQ(board.state(), RunState::Exited);
    EXPECT_EQ(board.exit_status(), 0);

    std::string sio1_out;
    for (std::size_t i = board.line_output(1).first(); i < board.line_output(1).size(); ++i)
        sio1_out += static_cast<char>(board.line_output(1)[i].byte);
    EXPECT_EQ(sio1_out, "abcq");
    EXPECT_EQ(board.terminal_text(), "ready\r\nbye\r\n");   // nothing of SIO1's on the console

    // Each line at its own rate: 10 bits a frame, at 9600 bit/s on SIO1, 19200 on SIO0.
    const vtime sio1_frame = board.time().from_seconds(10.0 / 9600), sio0_frame = board.time().from_seconds(10.0 / 19200);
    std::size_t sio1_frames = 0, sio0_frames = 0;
    for (const LineFrame& f : *frames) {
        if (f.port == 1) {
            ++sio1_frames;
            EXPECT_NEAR(static_cast<double>(f.end - f.start), static_cast<double>(sio1_frame), sio1_frame / 100.0);
        } else {
            ++sio0_frames;
            EXPECT_NEAR(static_cast<double>(f.end - f.start), static_cast<double>(sio0_frame), sio0_frame / 100.0);
        }
    }
    EXPECT_EQ(sio1_frames, 8u);   // four typed, four echoed
    EXPECT_EQ(sio0_frames, 12u);
}

// A wait on SIO1 that never comes names SIO1's line and what it did receive.
TEST(SerialPortWiring, AWaitOnSio1ThatFailsSaysSo) {
    Board board;
    board.load_com(Board::read_com_file(SIO1_ECHO_COM_PATH));
    const Scenario scenario = parse_scenario(
        "version: 1\n"
        "steps:\n"
        "  - wait-serial: 'ready'\n"
        "  - write-serial: {port: 1, text: 'x'}\n"
        "  - wait-serial: {port: 1, text: 'y', timeout: 100ms}\n",
        "sio1.yaml", board.time());
    BoardTarget target(board);
    SessionConfig config;
    config.scenario = &scenario;
    const Outcome o = run_session(target, config, nullptr);
    EXPECT_EQ(o.verdict, Verdict::Fail);
    EXPECT_NE(o.where.find("wait-serial \"y\" on SIO1"), std::string::npos) << o.where;
    EXPECT_NE(o.reason.find("received since the previous match: \"x\""), std::string::npos) << o.reason;
}

// The two ports joined by the cable: each byte sent on one arrives on the other as its stop
// bit goes out, with its frame's start, and the program finds both words intact.
TEST(SerialPortWiring, TheCableCarriesEachFrameAtLineTiming) {
    Board board;
    board.load_com(Board::read_com_file(CABLE_LOOP_COM_PATH));
    join_with_cable(board, SIO0, board, 1);
    std::unique_ptr<std::vector<LineFrame>> frames(watch_lines(board));
    board.run_for(board.time().from_seconds(2));
    ASSERT_EQ(board.state(), RunState::Exited) << board.fault().what;
    EXPECT_EQ(board.exit_status(), 0);

    std::string sent, received;
    const vtime frame = board.time().from_seconds(10.0 / 9600);
    for (std::size_t i = 0; i < frames->size(); ++i) {
        const LineFrame& f = (*frames)[i];
        if (f.received) continue;
        sent += static_cast<char>(f.byte);
        ASSERT_LT(i + 1, frames->size());
        const LineFrame& r = (*frames)[i + 1];
        EXPECT_TRUE(r.received);
        EXPECT_EQ(r.port, 1 - f.port);
        EXPECT_EQ(r.byte, f.byte);
        EXPECT_EQ(r.start, f.start);
        EXPECT_EQ(r.end, f.end);
        EXPECT_NEAR(static_cast<double>(f.end - f.start), static_cast<double>(frame), frame / 100.0);
        received += static_cast<char>(r.byte);
    }
    EXPECT_EQ(sent, "pingpong");
    EXPECT_EQ(received, "pingpong");
}

// Without the cable nothing comes across: the program says a byte never came.
TEST(SerialPortWiring, WithoutTheCableNothingComesAcross) {
    Board board;
    board.load_com(Board::read_com_file(CABLE_LOOP_COM_PATH));
    board.run_for(board.time().from_seconds(2));
    ASSERT_EQ(board.state(), RunState::Exited) << board.fault().what;
    EXPECT_EQ(board.exit_status(), 2);
}

TEST(SerialPortWiring, ACableToAPortThereIsNotIsRefusedByName) {
    Board board;
    board.load_com({0xEB, 0xFE});
    EXPECT_THROW(join_with_cable(board, 0, board, 0), std::invalid_argument);
    try {
        join_with_cable(board, 0, board, 2);
        ADD_FAILURE() << "port 2 joined";
    } catch (const std::out_of_range& e) {
        EXPECT_STREQ(e.what(), "no serial port 2 on this board (it has SIO0, SIO1)");
    }
}

std::string file_text(const std::filesystem::path& p) {
    std::ifstream f(p, std::ios::binary);
    std::ostringstream s;
    s << f.rdbuf();
    return s.str();
}

// The waveform and the trace of the echo on SIO1: SIO1's wires carry its frames at 9600 bit/s
// beside SIO0's, IRQ3 rises for each byte received, and the trace names SIO1's bytes.
TEST(SerialPortViews, TheWaveformAndTheTraceCarrySio1) {
    namespace fs = std::filesystem;
    const fs::path dir = fs::path(::testing::TempDir()) / "exboard_sio1_views";
    fs::remove_all(dir);
    fs::create_directories(dir);
    std::ofstream(dir / "s.yaml") << "version: 1\nsteps:\n  - wait-serial: 'ready'\n"
                                     "  - write-serial: {port: 1, text: 'U'}\n"
                                     "  - wait-serial: {port: 1, text: 'U', timeout: 1s}\n"
                                     "  - write-serial: {port: 1, text: 'q'}\n  - expect-exit: 0\n";
    Board board;
    board.load_com(Board::read_com_file(SIO1_ECHO_COM_PATH));
    AutomationOptions o;
    o.scenario = (dir / "s.yaml").string();
    o.vcd_file = (dir / "run.vcd").string();
    o.trace_file = (dir / "run.trace").string();
    o.timeout = "10s";
    o.quiet = true;
    std::ostringstream out, err;
    ASSERT_EQ(run_automation(board, o, out, err), 0) << err.str();

    const std::string vcd = file_text(dir / "run.vcd");
    const testing::Waves w = testing::parse_vcd(vcd);
    for (const char* name : {"sio1_rxd", "sio1_txd", "sio1_rx_byte", "sio1_tx_byte", "sio1_dr", "sio1_thre", "irq3", "rxd"})
        EXPECT_EQ(w.id_of.count(name), 1u) << name << " missing:\n" << vcd.substr(0, 1200);
    // 'U' (0x55) on SIO1's receive line: start bit low, then 1,0,1,0... a bit every 1/9600 s.
    const auto& rx = w.changes.at(w.id_of.at("sio1_rxd"));
    ASSERT_GE(rx.size(), 10u);
    std::size_t first = 0;
    while (first < rx.size() && rx[first].second != "0") ++first;
    ASSERT_LT(first + 9, rx.size());
    const double bit_ns = 1e9 / 9600;
    for (std::size_t k = 1; k < 9; ++k)
        EXPECT_NEAR(static_cast<double>(rx[first + k].first - rx[first].first), k * bit_ns, bit_ns / 50) << k;
    // SIO0's receive line stays idle: nothing is typed on it.
    for (const auto& c : w.changes.at(w.id_of.at("rxd"))) EXPECT_EQ(c.second, "1") << "at " << c.first;
    const auto& irq3 = w.changes.at(w.id_of.at("irq3"));
    std::size_t rises = 0;
    for (const auto& c : irq3) rises += c.second == "1";
    EXPECT_EQ(rises, 2u);   // 'U' and 'q'

    const std::string trace = file_text(dir / "run.trace");
    EXPECT_NE(trace.find("sio=1"), std::string::npos) << trace.substr(0, 2000);
}

// Without SIO1 in use, the waveform is as it always was: no SIO1 wires, no IRQ3; asked for,
// they are there.
TEST(SerialPortViews, Sio1sWiresOnlyWhenUsedOrAskedFor) {
    TimeConfig tc;
    auto render = [&](bool ask, std::uint16_t port) {
        VcdInitial initial;
        initial.sio1_base = 0x2F8;
        initial.sio1_expanded_base = 0xF8F8;
        VcdWriter vcd(tc, initial);
        if (ask) vcd.show_sio1();
        IoAccess a{};
        a.port = port;
        a.size = 1;
        a.write = true;
        vcd.add(ProbeEvent::io(100, a));
        std::ostringstream out;
        vcd.write(out, 1000);
        return out.str();
    };
    EXPECT_EQ(render(false, 0x3F9).find("sio1_"), std::string::npos);
    EXPECT_EQ(render(false, 0x3F9).find("irq3"), std::string::npos);
    EXPECT_NE(render(true, 0x3F9).find("sio1_rxd"), std::string::npos);
    EXPECT_NE(render(false, 0x2FB).find("sio1_rxd"), std::string::npos);
    EXPECT_NE(render(false, 0xF8F9).find("irq3"), std::string::npos);
    EXPECT_EQ(render(false, 0xF8F0).find("sio1_"), std::string::npos);
}

// SIO1's keys and what came back on it are recorded as steps with `port: 1`, beside SIO0's,
// and the serial logs given a second time are SIO1's: the recording replays the run.
TEST(SerialPortViews, TheRecorderAndTheLogsKeepEachPort) {
    namespace fs = std::filesystem;
    const fs::path dir = fs::path(::testing::TempDir()) / "exboard_sio1_record";
    fs::remove_all(dir);
    fs::create_directories(dir);
    std::ofstream(dir / "s.yaml") << "version: 1\nsteps:\n  - wait-serial: 'ready\\r\\n'\n"
                                     "  - write-serial: {port: 1, text: 'ab'}\n"
                                     "  - wait-serial: {port: 1, text: 'ab', timeout: 1s}\n"
                                     "  - delay: 20ms\n"
                                     "  - write-serial: {port: 1, text: 'q'}\n  - expect-exit: 0\n";
    const auto run = [&](const fs::path& scenario, bool record) {
        Board board;
        board.load_com(Board::read_com_file(SIO1_ECHO_COM_PATH));
        AutomationOptions o;
        o.scenario = scenario.string();
        o.timeout = "10s";
        o.quiet = true;
        if (record) {
            o.record_scenario = (dir / "recorded.yaml").string();
            o.serial_log_file = (dir / "sio0.log").string();
            o.sio1_log_file = (dir / "sio1.log").string();
            o.sio1_input_log_file = (dir / "sio1-input.log").string();
        }
        std::ostringstream out, err;
        const int status = run_automation(board, o, out, err);
        EXPECT_EQ(status, 0) << err.str();
        return board.now();
    };
    const vtime first = run(dir / "s.yaml", true);
    EXPECT_EQ(file_text(dir / "sio0.log"), "ready\r\nbye\r\n");
    EXPECT_EQ(file_text(dir / "sio1.log"), "abq");
    EXPECT_EQ(file_text(dir / "sio1-input.log"), "abq");
    const std::string recorded = file_text(dir / "recorded.yaml");
    EXPECT_NE(recorded.find("  - wait-serial: 'ready\\r\\n'\n"), std::string::npos) << recorded;
    EXPECT_NE(recorded.find("  - write-serial: {port: 1, text: 'ab'}\n"), std::string::npos) << recorded;
    EXPECT_NE(recorded.find("  - wait-serial: {port: 1, text: 'ab'}\n"), std::string::npos) << recorded;
    EXPECT_NE(recorded.find("  - expect-exit: 0\n"), std::string::npos) << recorded;
    EXPECT_EQ(run(dir / "recorded.yaml", false), first);   // the same run, to the instruction
}

// The recorder alone: a burst on one port ends when keys come on the other.
TEST(SerialPortViews, KeysOnTheOtherPortEndABurst) {
    std::ostringstream out;
    ScenarioRecorder r(out, "");
    r.typed(0, 100, 200, 'a');
    r.typed(1, 200, 300, 'b');   // back to back in time, but on SIO1
    r.received(0, 250, 'A');     // SIO0's answer does not cut SIO1's keys
    r.typed(1, 300, 400, 'c');
    r.received(1, 500, 'B');
    r.finish(-1);
    const Scenario s = parse_scenario(out.str(), "r.yaml", TimeConfig{});
    ASSERT_EQ(s.steps.size(), 6u) << out.str();
    EXPECT_EQ(s.steps[1].kind, StepKind::WriteSerial);
    EXPECT_EQ(s.steps[1].serial_port, 0u);
    EXPECT_EQ(s.steps[1].bytes, "a");
    EXPECT_EQ(s.steps[3].serial_port, 1u);
    EXPECT_EQ(s.steps[3].bytes, "bc");
    EXPECT_EQ(s.steps[4].kind, StepKind::WaitSerial);
    EXPECT_EQ(s.steps[4].serial_port, 0u);
    EXPECT_EQ(s.steps[4].text->bytes, "A");
    EXPECT_EQ(s.steps[5].kind, StepKind::WaitSerial);
    EXPECT_EQ(s.steps[5].serial_port, 1u);
    EXPECT_EQ(s.steps[5].text->bytes, "B");
}

}  // namespace
}  // namespace exboard
