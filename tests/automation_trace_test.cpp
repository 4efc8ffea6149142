#include <gtest/gtest.h>

#include <sstream>

#include "automation/trace.h"

namespace exboard {
namespace {

TraceContext context() {
    TraceContext c;
    c.symbol = [](FarPtr p) -> std::string {
        if (p.segment != 0x0F00) return {};
        if (p.offset == 0x0500) return "tick_hook";
        if (p.offset >= 0x0340 && p.offset < 0x0360) return "delay_ticks+0x" + std::to_string(p.offset - 0x0340);
        return {};
    };
    c.vector_of = [](std::uint8_t v) { return v == 0x1C ? FarPtr{0x0F00, 0x0500} : FarPtr{0xF000, 0x0100}; };
    return c;
}

ProbeEvent event(ProbeKind kind, vtime when) {
    ProbeEvent e;
    e.kind = kind;
    e.when = when;
    return e;
}

TEST(Trace, OneLinePerKind) {
    const TraceContext c = context();
    ProbeEvent io = event(ProbeKind::Io, 1'234'567);
    io.write = true;
    io.port = 0xF872;
    io.size = 1;
    io.value = 0xFF;
    EXPECT_EQ(format_trace_line(io, c), "     1234567    0.246913400 io     out port=0xF872 size=1 value=0xFF");
    io.write = false;
    io.port = 0x3F8;
    io.size = 2;
    io.value = 0x000D;
    io.origin = Origin::Console;
    EXPECT_EQ(format_trace_line(io, c), "     1234567    0.246913400 io     in  port=0x03F8 size=2 value=0x000D by=console");

    ProbeEvent irq = event(ProbeKind::Irq, 5'000'000);
    irq.vector = 0x1C;
    irq.irq = -1;
    irq.cs = 0x0F00;
    irq.ip = 0x0345;
    EXPECT_EQ(format_trace_line(irq, c),
              "     5000000    1.000000000 irq    vector=0x1C int from=0F00:0345 <delay_ticks+0x5> handler=0F00:0500 <tick_hook>");
    irq.vector = 0x08;
    irq.irq = 0;
    EXPECT_EQ(format_trace_line(irq, c),
              "     5000000    1.000000000 irq    vector=0x08 irq=0 from=0F00:0345 <delay_ticks+0x5> handler=F000:0100");

    ProbeEvent dos = event(ProbeKind::Dos, 10);
    dos.number = 0x40;
    dos.cs = 0x0F00;
    dos.ip = 0x0123;
    EXPECT_EQ(format_trace_line(dos, c), "          10    0.000002000 dos    ah=0x40 write from=0F00:0123");

    ProbeEvent vec = event(ProbeKind::Vector, 10);
    vec.vector = 0x1C;
    vec.value = 0x0F000500;
    EXPECT_EQ(format_trace_line(vec, c), "          10    0.000002000 vector vector=0x1C handler=0F00:0500 <tick_hook>");

    ProbeEvent led = event(ProbeKind::Led, 10);
    led.level = true;
    EXPECT_EQ(format_trace_line(led, c), "          10    0.000002000 led    on");

    ProbeEvent rx = event(ProbeKind::LineRx, 15'642);
    rx.start = 10'000;
    rx.value = 'a';
    EXPECT_EQ(format_trace_line(rx, c), "       15642    0.003128400 uart   rx 0x61 'a' start=10000");
    ProbeEvent tx = event(ProbeKind::LineTx, 15'642);
    tx.start = 10'000;
    tx.value = 0xB0;
    tx.origin = Origin::Console;
    EXPECT_EQ(format_trace_line(tx, c), "       15642    0.003128400 uart   tx 0xB0 by=console start=10000");

    ProbeEvent brk = event(ProbeKind::LineBreak, 15'208);
    brk.start = 10'000;
    brk.end = 1'260'000;
    EXPECT_EQ(format_trace_line(brk, c), "       15208    0.003041600 uart   break start=10000 end=1260000");

    ProbeEvent lvl = event(ProbeKind::IrqLevel, 1);
    lvl.irq = 4;
    lvl.level = true;
    EXPECT_EQ(format_trace_line(lvl, c), "           1    0.000000200 signal irq4 1");
    ProbeEvent lsr = event(ProbeKind::UartStatus, 1);
    lsr.value = 0x61;
    EXPECT_EQ(format_trace_line(lsr, c), "           1    0.000000200 signal lsr=0x61 dr=1 thre=1");
}

// SIO0's line events read as they always have; another port's name it.
TEST(Trace, ALineEventOfAnotherPortNamesIt) {
    const TraceContext c = context();
    ProbeEvent rx = event(ProbeKind::LineRx, 15'642);
    rx.start = 10'000;
    rx.value = 'a';
    rx.serial = 1;
    EXPECT_EQ(format_trace_line(rx, c), "       15642    0.003128400 uart   rx 0x61 'a' start=10000 sio=1");
    ProbeEvent lsr = event(ProbeKind::UartStatus, 1);
    lsr.value = 0x61;
    lsr.serial = 2;
    EXPECT_EQ(format_trace_line(lsr, c), "           1    0.000000200 signal lsr=0x61 dr=1 thre=1 sio=2");
}

TEST(Trace, WithoutSymbolsAddressesStayPlain) {
    TraceContext bare;
    ProbeEvent irq = event(ProbeKind::Irq, 0);
    irq.vector = 0x0C;
    irq.irq = 4;
    irq.cs = 0x1234;
    irq.ip = 0x0056;
    EXPECT_EQ(format_trace_line(irq, bare), "           0    0.000000000 irq    vector=0x0C irq=4 from=1234:0056");
}

TEST(Trace, FilterByKind) {
    const TraceFilter f = TraceFilter::parse("io, led");
    EXPECT_TRUE(f.accepts(ProbeKind::Io));
    EXPECT_TRUE(f.accepts(ProbeKind::Led));
    EXPECT_FALSE(f.accepts(ProbeKind::Irq));
    EXPECT_FALSE(f.accepts(ProbeKind::LineRx));
    const TraceFilter uart = TraceFilter::parse("uart");
    EXPECT_TRUE(uart.accepts(ProbeKind::LineRx));
    EXPECT_TRUE(uart.accepts(ProbeKind::LineTx));
    EXPECT_TRUE(uart.accepts(ProbeKind::LineBreak));
    EXPECT_FALSE(f.accepts(ProbeKind::LineBreak));
    const TraceFilter def;
    EXPECT_TRUE(def.accepts(ProbeKind::Dos));
    EXPECT_TRUE(def.accepts(ProbeKind::Vector));
    EXPECT_FALSE(def.accepts(ProbeKind::InterruptFlag));
    EXPECT_TRUE(TraceFilter::parse("all").accepts(ProbeKind::UartStatus));
    for (const char* bad : {"io,bogus", "", "io,,led", "IO"}) {
        try {
            TraceFilter::parse(bad);
            FAIL() << bad;
        } catch (const std::invalid_argument& e) {
            EXPECT_NE(std::string(e.what()).find("trace kind"), std::string::npos) << e.what();
        }
    }
    try {
        TraceFilter::parse("io,bogus");
    } catch (const std::invalid_argument& e) {
        EXPECT_NE(std::string(e.what()).find("\"bogus\""), std::string::npos) << e.what();
    }
}

TEST(Trace, WriterKeepsOrderAndFilters) {
    std::ostringstream out;
    TraceWriter w(out, TraceFilter::parse("io,led"), TraceContext{});
    ProbeEvent led = event(ProbeKind::Led, 2);
    ProbeEvent io = event(ProbeKind::Io, 1);
    io.size = 1;
    ProbeEvent dos = event(ProbeKind::Dos, 3);
    w.write(io);
    w.write(dos);
    w.write(led);
    EXPECT_EQ(w.lines(), 2u);
    EXPECT_EQ(out.str(),
              "           1    0.000000200 io     in  port=0x0000 size=1 value=0x00\n"
              "           2    0.000000400 led    off\n");
}

// A trace with a limit stops before the line that would pass it, and says so once; what
// comes after costs nothing. An EOI is written with the level it ended.
TEST(Trace, ALimitedTraceStopsAtItsLimitAndSaysSo) {
    std::ostringstream out;
    const std::string one = format_trace_line(ProbeEvent::eoi(1, 4, 0x20), TraceContext{});
    EXPECT_NE(one.find("irq    eoi irq=4 ocw2=0x20"), std::string::npos) << one;
    EXPECT_NE(format_trace_line(ProbeEvent::eoi(1, -1, 0x20), TraceContext{}).find("eoi none in service"),
              std::string::npos);
    TraceWriter w(out, TraceFilter::parse("all"), TraceContext{}, 3 * (one.size() + 1));
    for (int i = 0; i < 10'000; ++i) w.write(ProbeEvent::eoi(1, 4, 0x20));
    EXPECT_EQ(w.lines(), 3u);
    EXPECT_TRUE(w.cut());
    const std::string text = out.str();
    EXPECT_EQ(text.substr(0, 3 * (one.size() + 1)), one + "\n" + one + "\n" + one + "\n");
    EXPECT_EQ(text.substr(3 * (one.size() + 1)), "# the trace stops here, at " + std::to_string(3 * (one.size() + 1)) +
                                                     " bytes: it is kept to at most " +
                                                     std::to_string(3 * (one.size() + 1)) +
                                                     " (the run went on to its verdict)\n");
}

}  // namespace
}  // namespace exboard
