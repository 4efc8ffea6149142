// What the board keeps for its views stays within its bounds however long the run: the
// terminal's last bytes, the LED's last changes, the last reports, the first stray writes.
// Each keeps the positions of the whole stream, so a late reader gets the latest part and
// knows how much came before it; the scenario runner, which must see every byte, takes them
// in as they come.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "automation/options.h"
#include "board/board.h"
#include "machine/cpu.h"

namespace exboard {
namespace {

namespace fs = std::filesystem;

std::vector<std::uint8_t> program(const char* path) { return Board::read_com_file(path); }

TEST(History, KeepsTheLastEntriesAtTheirPositions) {
    History<int> h(4);
    EXPECT_TRUE(h.empty());
    for (int i = 0; i < 10; ++i) h.push_back(i * 10);
    EXPECT_EQ(h.size(), 10u);
    EXPECT_EQ(h.kept(), 4u);
    EXPECT_EQ(h.dropped(), 6u);
    EXPECT_EQ(h.first(), 6u);
    EXPECT_EQ(h.front(), 60);
    EXPECT_EQ(h.back(), 90);
    EXPECT_EQ(h[7], 70);
    EXPECT_THROW(h[5], std::out_of_range);
    EXPECT_THROW(h[10], std::out_of_range);
    EXPECT_EQ(std::vector<int>(h.begin(), h.end()), (std::vector<int>{60, 70, 80, 90}));
    EXPECT_EQ(std::vector<int>(h.rbegin(), h.rend()), (std::vector<int>{90, 80, 70, 60}));
    EXPECT_EQ(std::vector<int>(h.from(8), h.end()), (std::vector<int>{80, 90}));
    EXPECT_EQ(std::vector<int>(h.from(2), h.end()).size(), 4u);   // from the oldest kept
    EXPECT_EQ(h.begin().position(), 6u);
}

// An hour's worth of a program that prints without end is beyond any history; the board keeps
// the last TERMINAL_HISTORY bytes, exactly those that came last, at their positions.
TEST(BoardHistory, ALongPrintingRunKeepsTheTerminalsLastBytesAndCountsTheRest) {
    Board b;
    std::string all;   // what a reader that takes every byte as it comes sees
    b.on_terminal_byte([&all](const TerminalByte& t) { all.push_back(static_cast<char>(t.byte)); });
    b.load_com(program(PRINT_FOREVER_COM_PATH));
    b.run_for(b.time().from_seconds(200));
    ASSERT_EQ(b.state(), RunState::Running);
    ASSERT_GT(all.size(), 2 * Board::TERMINAL_HISTORY) << "the program printed too little to test the bound";

    const TerminalHistory& t = b.terminal();
    EXPECT_EQ(t.size(), all.size());
    EXPECT_EQ(t.kept(), Board::TERMINAL_HISTORY);
    EXPECT_EQ(t.dropped(), all.size() - Board::TERMINAL_HISTORY);
    EXPECT_EQ(b.terminal_text(), all.substr(t.dropped()));
    EXPECT_EQ(b.terminal_text(Origin::Console).size() + b.terminal_text(Origin::Program).size(), Board::TERMINAL_HISTORY);
    // A reader that remembered a position still kept reads on from it; one dropped is refused.
    EXPECT_EQ(t[t.first()].byte, static_cast<std::uint8_t>(all[t.first()]));
    EXPECT_EQ(t.back().byte, static_cast<std::uint8_t>(all.back()));
    EXPECT_THROW(t[t.first() - 1], std::out_of_range);
    EXPECT_EQ(all.substr(0, 12), "first line\r\n");
    EXPECT_EQ(b.terminal_text().find("first line"), std::string::npos);
}

// The LED toggled with every other instruction: millions of changes, a few thousand kept,
// each one counted, the last one what the LED shows.
TEST(BoardHistory, AnLedToggledWithoutEndKeepsItsLastChanges) {
    Board b;
    b.load_com(program(LED_BLINK_COM_PATH));
    b.run_for(b.time().from_seconds(1));
    const auto& h = b.led_history();
    ASSERT_GT(h.size(), 100 * Board::LED_HISTORY);
    EXPECT_EQ(h.kept(), Board::LED_HISTORY);
    EXPECT_EQ(h.back().lit, b.led());
    for (std::size_t i = h.first() + 1; i < h.size(); ++i) {
        ASSERT_NE(h[i].lit, h[i - 1].lit) << "change " << i;
        ASSERT_GT(h[i].when, h[i - 1].when) << "change " << i;
    }
}

// Each port without a device is reported once: tens of thousands of reports from one small
// program. Every one reaches those listening; the board keeps the last ones.
TEST(BoardHistory, ReportsBeyondTheBoundReachTheListenersAndTheLastAreKept) {
    Board b;
    std::vector<std::string> heard;
    b.on_diagnostic([&heard](const std::string& m) { heard.push_back(m); });
    b.load_com(program(PORT_SCAN_COM_PATH));
    b.run_for(b.time().from_seconds(5));
    ASSERT_EQ(b.state(), RunState::Exited);
    ASSERT_GT(heard.size(), 60'000u);
    const auto& d = b.diagnostics();
    EXPECT_EQ(d.size(), heard.size());
    EXPECT_EQ(d.kept(), Board::DIAGNOSTICS_HISTORY);
    EXPECT_EQ(std::vector<std::string>(d.begin(), d.end()),
              std::vector<std::string>(heard.end() - Board::DIAGNOSTICS_HISTORY, heard.end()));
    EXPECT_NE(d.back().find("no device at port FFFFh"), std::string::npos) << d.back();
}

TEST(BoardHistory, StrayWritesBeyondTheFirstAreCountedNotKept) {
    Board b;
    b.load_com(program(STRAY_STORES_COM_PATH));
    b.guard_writes({}, false);
    b.run_for(b.time().from_seconds(1));
    ASSERT_EQ(b.state(), RunState::Exited);
    EXPECT_GE(b.stray_write_count(), 1000u);
    ASSERT_EQ(b.stray_writes().size(), Board::STRAY_WRITES_KEPT);
    std::size_t at_9000 = 0;
    for (const StrayWrite& w : b.stray_writes()) at_9000 += w.linear >= 0x90000 && w.linear < 0x90000 + 1000;
    EXPECT_GT(at_9000, 0u);
}

// Port instructions all over memory: each would have a code hook of its own, which Unicorn
// walks at every hooked instruction (the run slowed down without end). Past a bound they share
// one hook on every instruction, and every access is still seen where it happens.
TEST(BoardHistory, PortInstructionsAllOverMemoryShareOneHook) {
    Board b;
    std::uint64_t reads = 0;
    b.add_probe([&reads](const ProbeEvent& e) { reads += e.kind == ProbeKind::Io && !e.write && e.port == 0; });
    b.load_com(program(IN_SWEEP_COM_PATH));
    b.run_for(200'000);
    ASSERT_EQ(b.state(), RunState::Running);
    EXPECT_TRUE(b.cpu().io_hooked_everywhere());
    EXPECT_LE(b.cpu().io_site_hooks(), Cpu::IO_SITE_HOOKS);
    const std::uint64_t before = reads;
    EXPECT_GT(before, Cpu::IO_SITE_HOOKS);
    // Each instruction from here on is an IN of port 0.
    b.run_for(1000);
    EXPECT_EQ(reads - before, 1000u);
}

// A scenario's later steps look for what came before, however much has come since: the text
// printed first is found after a pause long enough for the terminal's history to drop it.
TEST(BoardHistory, AScenarioFindsTextThatTheTerminalsHistoryHasSinceDropped) {
    const fs::path dir = fs::path(::testing::TempDir()) / "exboard_history_scenario";
    fs::remove_all(dir);
    fs::create_directories(dir);
    const fs::path file = dir / "late.yaml";
    std::ofstream(file) << "version: 1\n"
                           "steps:\n"
                           "  - delay: 120s\n"
                           "  - expect-console: 'first line\\r\\n'\n"
                           "  - wait-serial: {text: 'first line\\r\\n', timeout: 1s}\n"
                           "  - wait-serial: {text: 'filler line 5F', timeout: 1s}\n";
    Board b;
    b.load_com(program(PRINT_FOREVER_COM_PATH));
    AutomationOptions o;
    o.scenario = file.string();
    o.timeout = "200s";
    std::ostringstream out, err;
    const int status = run_automation(b, o, out, err);
    EXPECT_EQ(status, 0) << err.str();
    ASSERT_GT(b.terminal().dropped(), 0u) << "the pause was too short to test the bound";
}

}  // namespace
}  // namespace exboard
