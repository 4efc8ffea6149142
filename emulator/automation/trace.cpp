#include "automation/trace.h"

#include <cstdio>

#include "machine/duration.h"
#include "machine/hex.h"

namespace exboard {

namespace {

enum KindBit : unsigned {
    IO = 1u << 0, IRQ = 1u << 1, DOS = 1u << 2, VECTOR = 1u << 3, LED = 1u << 4, UART = 1u << 5, SIGNAL = 1u << 6,
    CHECK = 1u << 7,
};
constexpr unsigned ALL = IO | IRQ | DOS | VECTOR | LED | UART | SIGNAL | CHECK;

struct KindName {
    const char* name;
    unsigned bit;
};
const KindName KIND_NAMES[] = {
    {"io", IO}, {"irq", IRQ}, {"dos", DOS}, {"vector", VECTOR}, {"led", LED}, {"uart", UART}, {"signal", SIGNAL}, {"check", CHECK},
};

unsigned bit_of(ProbeKind kind) {
    switch (kind) {
    case ProbeKind::Io: return IO;
    case ProbeKind::Irq:
    case ProbeKind::Eoi: return IRQ;
    case ProbeKind::Dos: return DOS;
    case ProbeKind::Vector: return VECTOR;
    case ProbeKind::Led: return LED;
    case ProbeKind::LineRx:
    case ProbeKind::LineTx:
    case ProbeKind::LineBreak: return UART;
    case ProbeKind::IrqLevel:
    case ProbeKind::InterruptFlag:
    case ProbeKind::UartStatus: return SIGNAL;
    }
    return SIGNAL;
}

std::string with_symbol(FarPtr p, const TraceContext& c) {
    std::string s = hex_far(p.segment, p.offset);
    if (c.symbol) {
        const std::string name = c.symbol(p);
        if (!name.empty()) s += " <" + name + ">";
    }
    return s;
}

const char* dos_name(std::uint8_t number) {
    switch (number) {
    case 0x01: return "read-echo";
    case 0x02: return "write-char";
    case 0x06: return "direct-console";
    case 0x07: return "console-input";
    case 0x08: return "read-no-echo";
    case 0x09: return "write-string";
    case 0x0A: return "buffered-input";
    case 0x0B: return "input-status";
    case 0x0C: return "flush-input";
    case 0x19: return "current-drive";
    case 0x2A: return "get-date";
    case 0x2C: return "get-time";
    case 0x30: return "version";
    case 0x3F: return "read";
    case 0x44: return "ioctl";
    case 0x48: return "allocate";
    case 0x49: return "free";
    case 0x4A: return "resize";
    case 0x4D: return "child-status";
    case 0x20: return "terminate";
    case 0x25: return "set-vector";
    case 0x35: return "get-vector";
    case 0x40: return "write";
    case 0x4C: return "exit";
    default: return "unsupported";
    }
}

std::string byte_text(std::uint32_t v) {
    std::string s = "0x" + hex(v & 0xFF, 2);
    if (v >= 0x20 && v < 0x7F) s += std::string(" '") + static_cast<char>(v) + "'";
    return s;
}

const char* origin_name(Origin o) { return o == Origin::Console ? "console" : "program"; }

}  // namespace

TraceFilter::TraceFilter() : mask_(ALL & ~SIGNAL) {}

TraceFilter TraceFilter::parse(const std::string& list) {
    unsigned mask = 0;
    std::size_t pos = 0;
    while (pos <= list.size()) {
        std::size_t comma = list.find(',', pos);
        if (comma == std::string::npos) comma = list.size();
        std::string item = list.substr(pos, comma - pos);
        while (!item.empty() && item.front() == ' ') item.erase(0, 1);
        while (!item.empty() && item.back() == ' ') item.pop_back();
        if (item.empty()) throw std::invalid_argument("empty trace kind in \"" + list + "\"");
        unsigned bit = 0;
        if (item == "all") bit = ALL;
        for (const KindName& k : KIND_NAMES)
            if (item == k.name) bit = k.bit;
        if (!bit)
            throw std::invalid_argument("unknown trace kind \"" + item +
                                        "\" (kinds: io, irq, dos, vector, led, uart, signal, all)");
        mask |= bit;
        pos = comma + 1;
    }
    return TraceFilter(mask);
}

bool TraceFilter::accepts(ProbeKind kind) const { return (mask_ & bit_of(kind)) != 0; }
bool TraceFilter::accepts_checks() const { return (mask_ & CHECK) != 0; }

// The kind column: "uart", or "b2.uart" for a second board's.
static std::string kind_column(const char* kind, const TraceContext& c) { return c.board.empty() ? kind : c.board + "." + kind; }

std::string format_check_line(const CheckReport& r, const TraceContext& c) {
    char head[96];
    std::snprintf(head, sizeof head, "%12llu %14s %-6s ", static_cast<unsigned long long>(r.when),
                  format_seconds(r.when, c.time).c_str(), kind_column("check", c).c_str());
    return head + r.name + " at " + with_symbol(FarPtr{r.place.cs, r.place.ip}, c) +
           (r.source.empty() ? "" : " " + r.source) + ": " + r.sentence;
}

const char* trace_kind_name(ProbeKind kind) {
    const unsigned bit = bit_of(kind);
    for (const KindName& k : KIND_NAMES)
        if (k.bit == bit) return k.name;
    return "?";
}

std::string format_trace_line(const ProbeEvent& e, const TraceContext& c) {
    char head[96];
    std::snprintf(head, sizeof head, "%12llu %14s %-6s ", static_cast<unsigned long long>(e.when),
                  format_seconds(e.when, c.time).c_str(), kind_column(trace_kind_name(e.kind), c).c_str());
    std::string s = head;
    const FarPtr from{e.cs, e.ip};
    switch (e.kind) {
    case ProbeKind::Io:
        s += e.write ? "out" : "in ";
        s += " port=0x" + hex(e.port, 4) + " size=" + std::to_string(e.size) + " value=0x" + hex(e.value, 2 * (e.size ? e.size : 1));
        if (e.origin == Origin::Console) s += " by=console";
        break;
    case ProbeKind::Irq:
        s += "vector=0x" + hex(e.vector, 2);
        s += e.irq >= 0 ? " irq=" + std::to_string(e.irq) : std::string(" int");
        s += " from=" + with_symbol(from, c);
        if (c.vector_of) s += " handler=" + with_symbol(c.vector_of(e.vector), c);
        break;
    case ProbeKind::Dos:
        s += "ah=0x" + hex(e.number, 2) + " " + dos_name(e.number) + " from=" + with_symbol(from, c);
        break;
    case ProbeKind::Vector:
        s += "vector=0x" + hex(e.vector, 2) + " handler=" +
             with_symbol(FarPtr{static_cast<std::uint16_t>(e.value >> 16), static_cast<std::uint16_t>(e.value & 0xFFFF)}, c);
        break;
    case ProbeKind::Led:
        s += e.level ? "on" : "off";
        break;
    case ProbeKind::LineRx:
        s += "rx " + byte_text(e.value) + " start=" + std::to_string(e.start);
        break;
    case ProbeKind::LineTx:
        s += "tx " + byte_text(e.value) + " by=" + origin_name(e.origin) + " start=" + std::to_string(e.start);
        break;
    case ProbeKind::LineBreak:
        s += "break start=" + std::to_string(e.start) + " end=" + std::to_string(e.end);
        break;
    case ProbeKind::IrqLevel:
        s += "irq" + std::to_string(e.irq) + (e.level ? " 1" : " 0");
        break;
    case ProbeKind::InterruptFlag:
        s += e.level ? "if 1" : "if 0";
        break;
    case ProbeKind::Eoi:
        s += "eoi " + (e.irq >= 0 ? "irq=" + std::to_string(e.irq) : std::string("none in service")) +
             " ocw2=0x" + hex(e.value & 0xFF, 2);
        break;
    case ProbeKind::UartStatus:
        s += "lsr=0x" + hex(e.value & 0xFF, 2) + " dr=" + (uart_data_ready(e) ? "1" : "0") +
             " thre=" + (uart_thr_empty(e) ? "1" : "0");
        break;
    }
    // A line event of a serial port other than SIO0 names its port.
    const bool line = e.kind == ProbeKind::LineRx || e.kind == ProbeKind::LineTx || e.kind == ProbeKind::LineBreak ||
                      e.kind == ProbeKind::UartStatus;
    if (line && e.serial != SIO0) s += " sio=" + std::to_string(e.serial);
    return s;
}

void TraceWriter::write_check(const CheckReport& report) {
    if (!filter_.accepts_checks()) return;
    out_ << format_check_line(report, context_) << '\n';
    ++lines_;
}

void TraceWriter::write(const ProbeEvent& event) { write(event, context_); }

void TraceWriter::write(const ProbeEvent& event, const TraceContext& context) {
    if (cut_ || !filter_.accepts(event.kind)) return;
    const std::string line = format_trace_line(event, context);
    if (limit_ && bytes_ + line.size() + 1 > limit_) {
        cut_ = true;
        out_ << "# the trace stops here, at " << bytes_ << " bytes: it is kept to at most " << limit_
             << " (the run went on to its verdict)\n";
        return;
    }
    bytes_ += line.size() + 1;
    out_ << line << '\n';
    ++lines_;
}

}  // namespace exboard
