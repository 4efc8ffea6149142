// The checks in the teaching monitor: `checks` lists the reports, `break-on check` holds the
// board at the next one, `why irq N [last]` walks the chain in words.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>

#include "board/board.h"
#include "checks/checks.h"
#include "debug/address_view.h"
#include "debug/monitor.h"
#include "devices/pic8259.h"
#include "machine/cpu.h"

namespace exboard {
namespace {

constexpr std::uint32_t PSP_LINEAR = 0x0800 * 16;

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// tests/programs/interrupt_mistakes.asm making mistake `n` (1: its handler writes no EOI).
struct MonitoredBoard {
    explicit MonitoredBoard(std::uint8_t n) {
        board.load_program(Board::read_program_file(INTERRUPT_MISTAKES_COM_PATH));
        board.write_memory(PSP_LINEAR + 0x102, {n});
        checks = std::make_unique<Checks>(board);
        monitor.set_checks(checks.get());
    }
    Board board;
    AddressView view;
    Monitor monitor{board, view};
    std::unique_ptr<Checks> checks;
};

TEST(ChecksMonitor, BreakOnCheckHoldsTheBoardRightAfterTheReport) {
    MonitoredBoard m(1);
    EXPECT_EQ(m.monitor.run("break-on check"), "break-on check on: the board stops at the next report\n");
    EXPECT_EQ(m.monitor.run("break-on"), "break-on: int21 off; vectors: none; check on\n");
    EXPECT_EQ(m.monitor.run("checks"), "no check has reported anything so far\n");
    m.board.type_at(m.board.now() + 100'000, "ab");
    m.board.run_until([&] { return m.board.held(); }, m.board.time().cpu_ips);
    ASSERT_TRUE(m.board.held());
    EXPECT_EQ(m.board.hold_reason().why, DebugStop::Why::Check);
    EXPECT_EQ(m.board.hold_reason().check, "eoi-missing");
    EXPECT_EQ(m.board.hold_text().rfind("stopped on check eoi-missing at ", 0), 0u) << m.board.hold_text();
    // Held after the handler's IRET: back in the main loop, IRQ4 still in service.
    EXPECT_EQ(m.board.cpu().cs(), 0x0800);
    EXPECT_TRUE(m.board.pic().isr() & 0x10);
    const std::string listed = m.monitor.run("checks");
    EXPECT_EQ(listed.rfind("check eoi-missing at 0800:", 0), 0u) << listed;
    EXPECT_EQ(std::count(listed.begin(), listed.end(), '\n'), 1) << listed;
    // Off again: the run goes on and is not held by the next report.
    EXPECT_EQ(m.monitor.run("break-on check off"), "break-on check off\n");
    m.board.resume();
    m.board.run_for(m.board.time().cpu_ips / 10);
    EXPECT_FALSE(m.board.held());
}

TEST(ChecksMonitor, WhyIrqSaysWhereTheChainStopsAndWhatBecameOfTheLastRequest) {
    MonitoredBoard m(1);
    // Before any byte: the serial unit has nothing to ask for.
    EXPECT_TRUE(has(m.monitor.run("why irq 4"), "so: it stops here: no byte has been received")) << m.monitor.run("why irq 4");
    // The first byte is taken and never acknowledged; the second waits behind it.
    m.board.type_at(m.board.now() + 100'000, "a");
    m.board.type_at(m.board.now() + 300'000, "b");
    m.board.run_for(m.board.time().cpu_ips / 5 + m.board.time().tick_period() / 2);
    const std::string now = m.monitor.run("why irq 4");
    const auto handler = m.board.read_memory(PSP_LINEAR + 0x103, 2);
    char vector_line[64];
    std::snprintf(vector_line, sizeof vector_line, "vector 0Ch -> 0800:%02X%02X, the program's code", handler[1], handler[0]);
    for (const char* part : {"a received byte waits in RBR", "IER 01h: received data (bit 0) on", "request line: high",
                             "IMR bit 4: 0, not masked", "ISR bit 4: 1", "CPU: IF set", static_cast<const char*>(vector_line),
                             "so: it stops here: IRQ4 is still in service: no EOI was written since it was last taken"})
        EXPECT_TRUE(has(now, part)) << "no \"" << part << "\" in:\n" << now;
    const std::string last = m.monitor.run("why irq 4 last");
    EXPECT_TRUE(has(last, "IRQ4 was last raised at")) << last;
    EXPECT_TRUE(has(last, "not delivered yet; held where the chain stops now")) << last;
    // The timer's line: delivered to NUVEK's own handler.
    const std::string tick = m.monitor.run("why irq 0 last");
    EXPECT_TRUE(has(tick, "through vector 08h to 0070:")) << tick;
}

TEST(ChecksMonitor, BadArgumentsAreNamed) {
    MonitoredBoard m(0);
    for (const char* bad : {"why", "why irq", "why irq x", "why pic 4", "why irq 4 first", "checks all"})
        EXPECT_EQ(m.monitor.run(bad).rfind("monitor: ", 0), 0u) << bad << ": " << m.monitor.run(bad);
    EXPECT_TRUE(has(m.monitor.run("why irq 16"), "there is no IRQ16"));
    // Every input the board wires is known by what drives it; the others by nothing.
    EXPECT_TRUE(has(m.monitor.run("why irq 3"), "device: the serial unit SIO1 (port 02F8h)"));
    EXPECT_TRUE(has(m.monitor.run("why irq 10"), "device: the timer, counter 1 (TMROUT1)"));
    EXPECT_TRUE(has(m.monitor.run("why irq 5"), "nothing on this board drives IRQ5"));
    EXPECT_TRUE(has(m.monitor.run("why irq 13"), "nothing on this board drives IRQ13"));
    EXPECT_TRUE(has(m.monitor.run("why irq 9"), "nothing on this board drives IRQ9"));
    EXPECT_TRUE(has(m.monitor.run("why irq 10 last"), "IRQ10 has not been raised since the checks began watching"));
    EXPECT_TRUE(has(m.monitor.run("help"), "why irq N [last]"));
}

TEST(ChecksMonitor, WithTheChecksOffTheMonitorSaysSo) {
    Board board;
    AddressView view;
    Monitor monitor{board, view};
    EXPECT_TRUE(has(monitor.run("checks"), "--checks off"));
    EXPECT_TRUE(has(monitor.run("break-on check"), "--checks off"));
}

}  // namespace
}  // namespace exboard
