// Each part's state as a value: brought into a busy state, read out, driven on (which changes
// it), put back and driven on the same way, it answers exactly as it did the first time; a
// part freshly reset answers otherwise, and so does one whose state was not put back. The
// parts are wired as on the board (line -> UART -> IRQ4, counter 0 -> tick wire -> IRQ0),
// sharing one scheduler whose pending events (frames, edges) are put back with them.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "board/tick_wire.h"
#include "devices/i386ex_ports.h"
#include "devices/pic8259.h"
#include "devices/pit8254.h"
#include "devices/uart16450.h"
#include "machine/scheduler.h"
#include "machine/serial_line.h"

namespace exboard {
namespace {

struct Rig {
    TimeConfig time;
    Scheduler sched;
    Pic8259 pic;
    Uart16450 uart{sched, time, [this](bool level) { pic.set_irq(4, level); }};
    I386exPortUnit ports{sched};
    Pit8254 pit{sched, time};
    TickWire tick{sched, pit, [this](bool level) { pic.set_irq(0, level); }};
    std::string seen;   // what the parts told the outside, in order
    SerialLine line{sched, [this] { return uart.frame_time(); },
                    [this](std::uint8_t byte, vtime start) {
                        note("rx " + std::to_string(byte) + " from " + std::to_string(start));
                        uart.rx_frame_complete(byte);
                    },
                    [this](vtime start, vtime end) {
                        note("break " + std::to_string(start) + "-" + std::to_string(end));
                        uart.rx_break();
                    }};
    Rig() {
        uart.on_transmit = [this](std::uint8_t byte, Origin) { note("tx " + std::to_string(byte)); };
        ports.on_led_change = [this](bool lit) { note(lit ? "led on" : "led off"); };
        pic.on_int_change = [this](bool level) { note(level ? "int 1" : "int 0"); };
        pit.connect(0, [this](bool level) { tick.tmrout0(level); });
        pit.connect(1, [this](bool level) { note(level ? "tmrout1 1" : "tmrout1 0"); });
    }
    // Counter 0 as an operating system sets it for the tick: a square wave of the tick's period.
    void start_tick() {
        const std::uint64_t count = time.tick_period() * Pit8254::DEFAULT_CLOCK_HZ / time.cpu_ips;
        pit.write(3, 0x36, Origin::Program);
        pit.write(0, static_cast<std::uint8_t>(count), Origin::Program);
        pit.write(0, static_cast<std::uint8_t>(count >> 8), Origin::Program);
    }
    void note(const std::string& what) { seen += "@" + std::to_string(sched.now()) + " " + what + "\n"; }
    void advance(vtime span) { sched.advance_to(sched.now() + span); }

    struct State {
        Scheduler::State sched;
        Pic8259::State pic;
        Uart16450::State uart;
        TickWire::State tick;
        I386exPortUnit::State ports;
        SerialLine::State line;
        Pit8254::State pit;
    };
    State state() const {
        return {sched.state(), pic.state(), uart.state(), tick.state(), ports.state(), line.state(), pit.state()};
    }
    // Puts back every part but `but` ("" for none).
    void restore(const State& s, const std::string& but = "") {
        if (but != "scheduler") sched.restore(s.sched);
        if (but != "pic") pic.restore(s.pic);
        if (but != "uart") uart.restore(s.uart);
        if (but != "tick") tick.restore(s.tick);
        if (but != "ports") ports.restore(s.ports);
        if (but != "line") line.restore(s.line);
        if (but != "pit") pit.restore(s.pit);
    }
};

void init_pic(Rig& r, std::uint8_t imr) {
    r.pic.write(0, 0x11, Origin::Program);   // ICW1: edge, cascade bit clear, ICW4 follows
    r.pic.write(1, 0x20, Origin::Program);   // ICW2: vectors from 20h
    r.pic.write(1, 0x04, Origin::Program);   // ICW3
    r.pic.write(1, 0x01, Origin::Program);   // ICW4: 8086 mode
    r.pic.write(1, imr, Origin::Program);
}

std::string hex2(unsigned v) {
    static const char* d = "0123456789ABCDEF";
    return std::string{d[(v >> 4) & 15], d[v & 15]};
}

struct Case {
    const char* part;
    std::function<void(Rig&)> busy;        // into a state with much in it
    std::function<std::string(Rig&)> on;   // driven on: what it answers (and tells) meanwhile
};

const Case CASES[] = {
    {"pic",
     [](Rig& r) {
         init_pic(r, 0xE8);
         r.pic.set_irq(0, true);
         r.pic.set_irq(1, true);
         r.pic.set_irq(2, true);
         r.pic.acknowledge();                     // IR0 in service, IR1 and IR2 requested
         r.pic.write(0, 0x0B, Origin::Program);   // OCW3: reads of port 0 give ISR
     },
     [](Rig& r) {
         std::string out = "isr " + hex2(r.pic.read(0)) + " imr " + hex2(r.pic.read(1));
         r.pic.write(0, Pic8259::OCW2_EOI, Origin::Program);
         out += " vector " + hex2(r.pic.acknowledge());
         r.pic.write(0, 0x0A, Origin::Program);   // reads give IRR
         out += " irr " + hex2(r.pic.read(0));
         r.pic.set_irq(1, false);
         r.pic.set_irq(1, true);                  // a new edge on IR1
         r.pic.write(0, Pic8259::OCW2_EOI, Origin::Program);
         out += " vector " + hex2(r.pic.acknowledge()) + " pending " + std::to_string(r.pic.interrupt_pending());
         return out + "\n" + r.seen;
     }},
    {"uart",
     [](Rig& r) {
         init_pic(r, 0xEF);
         r.uart.write(Uart16450::LCR, Uart16450::LCR_DLAB, Origin::Program);
         r.uart.write(Uart16450::DLL, 3, Origin::Program);
         r.uart.write(Uart16450::LCR, 0x03, Origin::Program);
         r.uart.write(Uart16450::IER, 0x0F, Origin::Program);
         r.uart.write(Uart16450::SCR, 0x5A, Origin::Program);
         r.uart.write(Uart16450::THR, 'x', Origin::Program);   // into the shift register, a frame pending
         r.uart.write(Uart16450::THR, 'y', Origin::Console);   // waits in THR
         r.uart.rx_frame_complete('r');
         r.uart.rx_frame_complete('s');                        // over 'r': an overrun
         r.advance(r.uart.frame_time() / 3);
     },
     [](Rig& r) {
         std::string out;
         for (std::uint16_t reg : {Uart16450::IIR, Uart16450::LSR, Uart16450::RBR, Uart16450::IIR, Uart16450::LSR,
                                   Uart16450::SCR, Uart16450::LCR})
             out += hex2(r.uart.read(reg)) + " ";
         r.advance(r.uart.frame_time());
         out += "then " + hex2(r.uart.read(Uart16450::IIR)) + " " + hex2(r.uart.read(Uart16450::LSR));
         r.advance(2 * r.uart.frame_time());
         out += " " + hex2(r.uart.read(Uart16450::LSR)) + " overruns " + std::to_string(r.uart.overrun_count());
         return out + "\n" + r.seen;
     }},
    {"tick",
     [](Rig& r) {
         init_pic(r, 0xFE);
         r.start_tick();
         r.advance(r.time.tick_period() * 9 / 4);   // IR0 high, its fall pending
     },
     [](Rig& r) {
         std::string out = "edges " + std::to_string(r.tick.edges()) + " level " + std::to_string(r.tick.level()) +
                           " next " + std::to_string(r.tick.next_rise());
         for (int i = 0; i < 3; ++i) {
             r.advance(r.time.tick_period() / 3);
             r.pic.acknowledge();
             r.pic.write(0, Pic8259::OCW2_EOI, Origin::Program);
             out += " | " + std::to_string(r.tick.edges()) + "," + std::to_string(r.tick.level());
         }
         return out + "\n" + r.seen;
     }},
    {"ports",
     [](Rig& r) {
         r.ports.write(I386exPortUnit::P3DIR - I386exPortUnit::BASE, 0x00, Origin::Program);
         r.ports.write(I386exPortUnit::P3LTC - I386exPortUnit::BASE, 0x4F, Origin::Program);   // LED lit
         r.ports.write(I386exPortUnit::P1CFG - I386exPortUnit::BASE, 0x0F, Origin::Program);
         r.ports.write(I386exPortUnit::P1LTC - I386exPortUnit::BASE, 0x30, Origin::Program);
         r.ports.write(0xF8F0 - I386exPortUnit::BASE, 0x77, Origin::Program);   // a register of no meaning here
     },
     [](Rig& r) {
         std::string out = "led " + std::to_string(r.ports.led_lit()) + " p1 " + hex2(r.ports.pin_levels(1)) + " p3 " +
                           hex2(r.ports.pin_levels(3)) + " f0 " + hex2(r.ports.read(0xF0));
         r.ports.write(I386exPortUnit::P3LTC - I386exPortUnit::BASE, r.ports.reg(I386exPortUnit::P3LTC) ^ 0x40,
                       Origin::Program);   // the LED toggled
         out += " led " + std::to_string(r.ports.led_lit());
         return out + "\n" + r.seen;
     }},
    {"line",
     [](Rig& r) {
         r.uart.write(Uart16450::LCR, Uart16450::LCR_DLAB, Origin::Program);
         r.uart.write(Uart16450::DLL, 1, Origin::Program);
         r.uart.write(Uart16450::LCR, 0x03, Origin::Program);
         const std::uint8_t bytes[] = {'h', 'e', 'l', 'l', 'o'};
         r.line.type(bytes, sizeof bytes, r.sched.now() + 100);
         r.line.send_break(r.uart.frame_time() * 3, 0);
         r.line.type(bytes, 2, 0);
         r.advance(r.uart.frame_time() * 5 / 2 + 100);   // two bytes in, the third on the wire
     },
     [](Rig& r) {
         std::string out = "queued " + std::to_string(r.line.queued()) + " from " + std::to_string(r.line.in_flight_start());
         for (int i = 0; i < 12; ++i) {
             r.advance(r.uart.frame_time() * 2 / 3);
             out += " " + hex2(r.uart.read(Uart16450::LSR)) + ":" + hex2(r.uart.read(Uart16450::RBR));
         }
         out += " sent " + std::to_string(r.line.sent()) + " breaks " + std::to_string(r.line.breaks_sent());
         return out + "\n" + r.seen;
     }},
    {"pit",
     [](Rig& r) {
         r.pit.write(3, 0x74, Origin::Program);   // counter 1: mode 2, every 7 pulses
         r.pit.write(1, 7, Origin::Program);
         r.pit.write(1, 0, Origin::Program);
         r.pit.write(3, 0xB0, Origin::Program);   // counter 2: mode 0, half its count written
         r.pit.write(2, 0x34, Origin::Program);
         r.advance(4 * 9 + 1);
         r.pit.write(3, 0x40, Origin::Program);   // counter 1 latched
         r.pit.write(1, 4, Origin::Program);      // a new count, waiting for the period's end
         (void)r.pit.read(1);                     // the latch half read: the MSB is next
     },
     [](Rig& r) {
         std::string out = "latched " + hex2(r.pit.read(1));
         for (int i = 0; i < 6; ++i) {
             r.advance(4 * 3);
             out += " " + hex2(r.pit.read(1)) + hex2(r.pit.read(1));
         }
         r.pit.write(2, 0x00, Origin::Program);
         r.advance(4 * 0x40);
         out += " c2 " + std::to_string(r.pit.counter(2).value) + "," + std::to_string(r.pit.counter(2).out);
         return out + "\n" + r.seen;
     }},
};

class DeviceState : public ::testing::TestWithParam<Case> {};

void PrintTo(const Case& c, std::ostream* os) { *os << c.part; }

TEST_P(DeviceState, PutBackItAnswersAsItDidAndLeftOutItDoesNot) {
    const Case& c = GetParam();
    Rig fresh;
    const std::string from_reset = c.on(fresh);

    Rig r;
    c.busy(r);
    r.seen.clear();
    const Rig::State saved = r.state();
    const std::string first = c.on(r);
    EXPECT_NE(first, from_reset) << "the busy state answers as a reset one: the case shows nothing";

    r.seen.clear();
    r.restore(saved);
    EXPECT_EQ(c.on(r), first);

    // Twice from the same state.
    r.seen.clear();
    r.restore(saved);
    EXPECT_EQ(c.on(r), first);

    // The part itself left as driven on: the answers differ.
    r.seen.clear();
    r.restore(saved, c.part);
    EXPECT_NE(c.on(r), first) << "the state of " << c.part << " carries nothing the answers depend on";
}

INSTANTIATE_TEST_SUITE_P(Parts, DeviceState, ::testing::ValuesIn(CASES),
                         [](const ::testing::TestParamInfo<Case>& i) { return std::string(i.param.part); });

// The scheduler's events left out: the frame on the wire and the tick's next edge are
// gone, so nothing more arrives.
TEST(DeviceStateScheduler, PendingEventsArePartOfTheStateAndLeftOutNothingComes) {
    Rig r;
    init_pic(r, 0xEE);
    r.start_tick();
    const std::uint8_t bytes[] = {'a', 'b'};
    r.line.type(bytes, sizeof bytes, 0);
    r.uart.write(Uart16450::THR, 'z', Origin::Program);
    r.advance(r.uart.frame_time() / 2);
    const Rig::State saved = r.state();
    ASSERT_EQ(saved.sched.queue_.size(), 3u);   // the line's frame, the UART's frame, the tick's edge
    r.seen.clear();
    r.advance(r.time.tick_period() * 2);
    const std::string first = r.seen;
    EXPECT_NE(first.find("rx 98"), std::string::npos) << first;
    EXPECT_NE(first.find("tx 122"), std::string::npos) << first;

    r.restore(saved);
    r.seen.clear();
    r.advance(r.time.tick_period() * 2);
    EXPECT_EQ(r.seen, first);

    Rig::State without = saved;
    without.sched.queue_.clear();
    without.sched.by_id_.clear();
    r.restore(without);
    r.seen.clear();
    r.advance(r.time.tick_period() * 2);
    EXPECT_EQ(r.seen, "");
}

}  // namespace
}  // namespace exboard
