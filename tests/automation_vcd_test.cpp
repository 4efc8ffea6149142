#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <sstream>

#include "automation/vcd.h"
#include "automation_vcd_reader.h"
#include "board/board.h"

namespace exboard {
namespace {
using testing::Waves;
using testing::parse_vcd;
using testing::decode_line;

// `when` is the frame's end, its report time, so the writer learns of the start bit only
// afterwards, through `start`.
ProbeEvent line_event(ProbeKind kind, vtime start, vtime end, std::uint8_t byte) {
    ProbeEvent e;
    e.kind = kind;
    e.when = end;
    e.start = start;
    e.value = byte;
    return e;
}

ProbeEvent level_event(ProbeKind kind, vtime when, bool level, int irq = -1) {
    ProbeEvent e;
    e.kind = kind;
    e.when = when;
    e.level = level;
    e.irq = irq;
    return e;
}

class VcdTest : public ::testing::Test {
protected:
    void SetUp() override {
        const vtime frame = tc.frame_time(13);   // 5,642 instructions at the default rates
        // Probe order is report order: a frame is reported when it has ended, after events
        // that happened while it was on the line.
        vtime t = 10'000;
        for (char c : std::string("Hi\r")) {
            if (c == 'i') {
                // Offsets from 100 up keep the list in time order: the previous byte's IRQ4 falls
                // at t + 50.
                events.push_back(level_event(ProbeKind::Led, t + 100, true));
                events.push_back(level_event(ProbeKind::IrqLevel, t + 200, true, 0));
                events.push_back(level_event(ProbeKind::IrqLevel, t + 300, false, 0));
            }
            events.push_back(line_event(ProbeKind::LineRx, t, t + frame, static_cast<std::uint8_t>(c)));
            events.push_back(level_event(ProbeKind::IrqLevel, t + frame, true, 4));
            ProbeEvent lsr;
            lsr.kind = ProbeKind::UartStatus;
            lsr.when = t + frame;
            lsr.value = 0x61;
            events.push_back(lsr);
            events.push_back(level_event(ProbeKind::IrqLevel, t + frame + 50, false, 4));
            lsr.when = t + frame + 50;
            lsr.value = 0x60;
            events.push_back(lsr);
            t += frame;   // back to back
        }
        t += 1000;
        for (char c : std::string("OK")) {
            events.push_back(line_event(ProbeKind::LineTx, t, t + frame, static_cast<std::uint8_t>(c)));
            // Three idle instructions separate the frames, so the second start bit is off the
            // first one's bit grid.
            t += frame + 3;
        }
        // 'K' ends at 39,213, so 40,000 still follows every frame; a longer frame would put this
        // event out of order.
        events.push_back(level_event(ProbeKind::InterruptFlag, 40'000, true));
        events.push_back(level_event(ProbeKind::IrqLevel, 41'000, true, 3));   // a line not usually shown
        // A frame is ten bits: 5,642 * 200 / 10 = 112,840 ns. Dividing first would truncate to
        // 112,800 and let the decoder drift.
        bit_ns = static_cast<std::uint64_t>(frame) * 200 / 10;   // 200 ns per instruction
    }
    std::string render() const {
        VcdWriter vcd(tc, VcdInitial{false, 0x60}, 0);
        for (const auto& e : events) vcd.add(e);
        std::ostringstream out;
        // The run ends well after the last event at 41,000, so the final stamp must come from this
        // argument.
        vcd.write(out, 100'000);
        return out.str();
    }

    TimeConfig tc;
    std::vector<ProbeEvent> events;
    std::uint64_t bit_ns = 0;
};

TEST_F(VcdTest, LinesDecodeBackToTheirBytes) {
    const Waves w = parse_vcd(render());
    EXPECT_EQ(decode_line(w, "rxd", bit_ns), "Hi\r");
    EXPECT_EQ(decode_line(w, "txd", bit_ns), "OK");
    EXPECT_EQ(w.at("rxd", 0), "1");   // idle high
    EXPECT_EQ(w.at("rx_byte", 10'000 * 200 + 1), "01001000");   // 'H' from its start bit on
}

TEST_F(VcdTest, HeaderTimesAndOtherSignals) {
    const std::string text = render();
    const Waves w = parse_vcd(text);
    EXPECT_EQ(w.timescale, "1ns");
    for (const char* name : {"led", "rxd", "txd", "irq0", "irq4", "irq3", "cpu_if", "uart_dr", "uart_thre"})
        EXPECT_EQ(w.id_of.count(name), 1u) << name;
    // No event names IRQ1, so it must not be declared, whereas the single IRQ3 event is enough to
    // add irq3.
    EXPECT_EQ(w.id_of.count("irq1"), 0u);
    // A frame's end, its IRQ4 rise and its status change share one instant, so they must come
    // under a single stamp.
    for (std::size_t i = 1; i < w.stamps.size(); ++i) EXPECT_LT(w.stamps[i - 1], w.stamps[i]);
    EXPECT_EQ(w.stamps.back(), 100'000u * 200);   // the end of the run

    const std::uint64_t led_ns = (10'000 + tc.frame_time(13) + 100) * 200;
    EXPECT_EQ(w.at("led", led_ns - 1), "0");
    EXPECT_EQ(w.at("led", led_ns), "1");
    EXPECT_EQ(w.at("cpu_if", 0), "x");   // unknown until reported
    EXPECT_EQ(w.at("cpu_if", 40'000 * 200), "1");
    EXPECT_EQ(w.at("uart_dr", (10'000 + tc.frame_time(13)) * 200), "1");
    EXPECT_EQ(w.at("uart_dr", (10'000 + tc.frame_time(13) + 50) * 200), "0");
    EXPECT_EQ(w.at("uart_thre", 0), "1");
    EXPECT_EQ(w.at("irq0", led_ns + 100 * 200), "1");
    EXPECT_EQ(w.at("irq0", led_ns + 200 * 200), "0");
    EXPECT_EQ(text.find("$date"), std::string::npos);   // nothing of the host
}

TEST_F(VcdTest, SameEventsSameFile) {
    EXPECT_EQ(render(), render());
}

// The waveform's rxd, txd, dr and thre are SIO0's: another port's frames and status leave them.
TEST(Vcd, AnotherPortsLineIsNotDrawnOnSio0s) {
    TimeConfig tc;
    const vtime frame = tc.frame_time(13), start = 10'000;
    VcdWriter vcd(tc);
    ProbeEvent rx = line_event(ProbeKind::LineRx, start, start + frame, 0x00);
    rx.serial = 1;
    vcd.add(rx);
    ProbeEvent tx = line_event(ProbeKind::LineTx, start, start + frame, 0x00);
    tx.serial = 1;
    vcd.add(tx);
    ProbeEvent lsr;
    lsr.kind = ProbeKind::UartStatus;
    lsr.when = start + frame;
    lsr.value = 0x01;   // data ready, THR full
    lsr.serial = 1;
    vcd.add(lsr);
    std::ostringstream out;
    vcd.write(out, 2'000'000);
    const Waves w = parse_vcd(out.str());
    EXPECT_EQ(w.at("rxd", (start + frame / 20) * 200), "1");
    EXPECT_EQ(w.at("txd", (start + frame / 20) * 200), "1");
    EXPECT_EQ(w.at("uart_dr", (start + 2 * frame) * 200), "0");
    EXPECT_EQ(w.at("uart_thre", (start + 2 * frame) * 200), "1");
}

// A break is reported once the UART has seen it, a frame in, with its end still to come; the
// byte behind it is reported later. rxd is low from the break's start to its end.
TEST(Vcd, ABreakHoldsRxdLowToItsEnd) {
    TimeConfig tc;
    // The break lasts 1,250,000 instructions, or 250 ms, far beyond the 5,642 of one frame.
    const vtime frame = tc.frame_time(13), start = 10'000, end = start + 1'250'000;
    ProbeEvent brk;
    brk.kind = ProbeKind::LineBreak;
    brk.when = start + frame;
    brk.start = start;
    brk.end = end;
    VcdWriter vcd(tc);
    vcd.add(brk);
    // The byte starts a tenth of a frame after the break, leaving rxd high for about one bit
    // before the start bit.
    vcd.add(line_event(ProbeKind::LineRx, end + frame / 10, end + frame / 10 + frame, 'b'));
    std::ostringstream out;
    vcd.write(out, 2'000'000);
    const Waves w = parse_vcd(out.str());
    EXPECT_EQ(w.at("rxd", start * 200 - 1), "1");
    EXPECT_EQ(w.at("rxd", start * 200), "0");
    EXPECT_EQ(w.at("rx_byte", start * 200), "00000000");
    EXPECT_EQ(w.at("rxd", (start + 3 * frame) * 200), "0") << "no stop bit inside a break";
    EXPECT_EQ(w.at("rxd", end * 200 - 1), "0");
    EXPECT_EQ(w.at("rxd", end * 200), "1");
    EXPECT_EQ(w.at("rxd", (end + frame / 10) * 200), "0") << "the next start bit";
    EXPECT_EQ(w.at("rx_byte", (end + frame / 10) * 200), "01100010");
}

TEST(Vcd, NanosecondsFromVirtualTime) {
    TimeConfig tc;
    tc.cpu_ips = 3;   // not a divisor of 10^9: floor
    VcdWriter vcd(tc);
    EXPECT_EQ(vcd.to_ns(1), 333'333'333u);
    // Multiplying before dividing matters: three separately floored instructions would add up to
    // only 999,999,999.
    EXPECT_EQ(vcd.to_ns(3), 1'000'000'000u);
    TimeConfig big;
    VcdWriter v2(big);
    // The expected product is formed in 128 bits, then cut to its low 64.
    EXPECT_EQ(v2.to_ns(VTIME_NEVER / 2), static_cast<std::uint64_t>((static_cast<unsigned __int128>(VTIME_NEVER / 2) * 200)));
}

}  // namespace
// A waveform that writes out what it can as the run goes is the same file as one kept whole to
// the end, and keeps only a few thousand changes however long the run: EXAM.COM's sequence
// with keys typed and a break, settled after every event (which finds any edge that would come
// too late), and then a minute of a program that prints without end, settled as the run does.
TEST(Vcd, WrittenOutAsTheRunGoesTheSameAsKeptWhole) {
    const auto case_of = [](const char* program, bool every_event, const std::function<void(Board&)>& drive) {
        Board b;
        b.load_com(Board::read_com_file(program));
        const VcdInitial initial{b.led(), b.snapshot().serial[SIO0].uart.lsr};
        VcdWriter streamed(b.time(), initial, b.now()), whole(b.time(), initial, b.now());
        std::size_t most = 0, settles = 0;
        b.add_probe([&](const ProbeEvent& e) {
            streamed.add(e);
            whole.add(e);
            most = std::max(most, streamed.buffered());
            if (every_event || streamed.wants_settling()) {
                streamed.settle(b.line_settled_before());
                ++settles;
            }
        });
        drive(b);
        std::ostringstream a, c;
        streamed.write(a, b.now());
        whole.write(c, b.now());
        EXPECT_GE(settles, 3u) << program;
        EXPECT_LE(most, 2 * VcdWriter::KEPT) << program;
        EXPECT_GE(whole.buffered(), 3 * VcdWriter::KEPT) << program;
        ASSERT_EQ(a.str().size(), c.str().size()) << program;
        EXPECT_TRUE(a.str() == c.str()) << program;
    };
    case_of(EXAM_COM_PATH, true, [](Board& b) {
        const vtime second = b.time().cpu_ips;
        vtime at = second / 2;
        for (const char* keys : {"ab09\n", "q", "abc", "q", "abc\r", "q"}) {
            b.type_at(at, keys);
            at += 2 * second;
            b.run_for(at - b.now());
            if (keys[0] == 'q') b.send_break();
        }
        b.run_for(2 * second);
    });
    case_of(PRINT_FOREVER_COM_PATH, false, [](Board& b) { b.run_for(b.time().from_seconds(60)); });
}

}  // namespace exboard
