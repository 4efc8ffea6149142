#include "automation/vcd.h"

#include <algorithm>
#include <string>

namespace exboard {

namespace {

// Identifiers: one printable character each, in declaration order.
char id_of(int signal) { return static_cast<char>('!' + signal); }

std::string value_text(std::uint32_t value, int width, char id, std::uint32_t unknown) {
    if (width == 1) return std::string(1, value == unknown ? 'x' : value ? '1' : '0') + id;
    std::string bits = "b";
    for (int i = width - 1; i >= 0; --i) bits += value == unknown ? 'x' : ((value >> i) & 1) ? '1' : '0';
    return bits + " " + id;
}

}  // namespace

VcdWriter::VcdWriter(const TimeConfig& time, VcdInitial initial, vtime start) : time_(time), start_(start) {
    add_unit(initial);
    stamp_ = to_ns(start_);
}

void VcdWriter::add_board(VcdInitial initial) {
    if (units_.size() < 2) add_unit(initial);
}

void VcdWriter::add_unit(VcdInitial initial) {
    Unit u;
    u.initial = initial;
    u.irq_seen[0] = u.irq_seen[4] = true;   // the timer's and the serial unit's lines are always shown
    units_.push_back(u);
    now_ = initial_values();
}

VcdWriter::~VcdWriter() {
    if (body_) std::fclose(body_);
}

std::vector<std::uint32_t> VcdWriter::initial_values() const {
    std::vector<std::uint32_t> all(SIGNALS * units_.size(), UNKNOWN);
    for (std::size_t b = 0; b < units_.size(); ++b) {
        const VcdInitial& initial = units_[b].initial;
        std::uint32_t* now = all.data() + b * SIGNALS;
        now[SIO1_RXD] = now[SIO1_TXD] = 1;
        now[SIO1_DR] = (initial.sio1_lsr & UART_STATUS_DR) != 0;
        now[SIO1_THRE] = (initial.sio1_lsr & UART_STATUS_THRE) != 0;
        now[LED] = initial.led;
        now[RXD] = now[TXD] = 1;
        now[CPU_IF] = initial.cpu_if < 0 ? UNKNOWN : static_cast<std::uint32_t>(initial.cpu_if);
        now[UART_DR] = (initial.lsr & UART_STATUS_DR) != 0;
        now[UART_THRE] = (initial.lsr & UART_STATUS_THRE) != 0;
        for (int irq = 0; irq < IRQ_LINES; ++irq) now[IRQ_BASE + irq] = (initial.irq_levels >> irq) & 1u;
    }
    return all;
}

void VcdWriter::body_line(std::string& out, const Change& c, std::vector<std::uint32_t>& now, std::uint64_t& stamp) const {
    if (now[c.signal] == c.value) return;
    if (!buses_ && is_bus(c.signal)) return;
    now[c.signal] = c.value;
    const std::uint64_t ns = std::max(c.ns, to_ns(start_));
    if (ns != stamp) {
        out += "#" + std::to_string(ns) + "\n";
        stamp = ns;
    }
    out += value_text(c.value, is_bus(c.signal) ? 8 : 1, id_of(c.signal), UNKNOWN);
    out += '\n';
}

void VcdWriter::settle(vtime settled) {
    if (body_failed_) {
        // A scratch file whose write failed has lost the waveform (the end says so): what
        // comes is not kept. Without a scratch file at all it is kept, and written at the end.
        if (body_) changes_.clear();
        return;
    }
    if (!body_ && !(body_ = std::tmpfile())) {
        body_failed_ = true;
        return;
    }
    const std::uint64_t before = to_ns(settled);
    std::stable_sort(changes_.begin(), changes_.end(), [](const Change& a, const Change& b) { return a.ns < b.ns; });
    const auto end = std::lower_bound(changes_.begin(), changes_.end(), before,
                                      [](const Change& c, std::uint64_t ns) { return c.ns < ns; });
    std::string text;
    for (auto it = changes_.begin(); it != end; ++it) body_line(text, *it, now_, stamp_);
    if (std::fwrite(text.data(), 1, text.size(), body_) != text.size()) body_failed_ = true;
    changes_.erase(changes_.begin(), end);
    settle_at_ = std::max(KEPT, 2 * changes_.size());
}

std::uint64_t VcdWriter::to_ns(vtime t) const {
    const std::uint64_t ips = time_.cpu_ips ? time_.cpu_ips : 1;
    return static_cast<std::uint64_t>(static_cast<unsigned __int128>(t) * 1'000'000'000u / ips);
}

void VcdWriter::frame(int line, int byte_signal, const ProbeEvent& e) {
    const std::uint64_t begin = to_ns(std::min(e.start, e.when)), end = to_ns(e.when);
    const std::uint64_t span = end - begin;
    auto edge = [&](unsigned k) { return begin + span * k / 10; };
    const std::uint8_t byte = static_cast<std::uint8_t>(e.value);
    change_ns(begin, byte_signal, byte);
    change_ns(edge(0), line, 0);                                  // start bit
    for (unsigned i = 0; i < 8; ++i) change_ns(edge(1 + i), line, (byte >> i) & 1u);   // LSB first
    change_ns(edge(9), line, 1);                                  // stop bit, then idle
}

bool VcdWriter::sio1_port(const Unit& unit, std::uint16_t port) {
    const auto in = [port](std::uint16_t base) { return base != 0 && port >= base && port < base + 8; };
    return in(unit.initial.sio1_base) || in(unit.initial.sio1_expanded_base);
}

void VcdWriter::add(const ProbeEvent& e, unsigned board) {
    if (board >= units_.size()) return;
    Unit& unit = units_[board];
    const int at = static_cast<int>(board) * SIGNALS;   // the board's first signal
    // Each board's changes as the first board's, at its own signals.
    const auto change = [this, at](vtime when, int signal, std::uint32_t value) { this->change(when, at + signal, value); };
    const auto frame = [this, at](int line, int byte_signal, const ProbeEvent& ev) { this->frame(at + line, at + byte_signal, ev); };
    // The waveform's RXD, TXD, DR and THRE are SIO0's; SIO1's have wires of their own, drawn
    // from the first time the program touches its ports or a frame comes on its line (its
    // line status does not move before that, but at power-on, to what it starts at).
    const bool line = e.kind == ProbeKind::LineRx || e.kind == ProbeKind::LineTx || e.kind == ProbeKind::LineBreak ||
                      e.kind == ProbeKind::UartStatus;
    if ((e.kind == ProbeKind::Io && sio1_port(unit, e.port)) || (line && e.serial == 1 && e.kind != ProbeKind::UartStatus))
        unit.sio1 = true;
    if (line && e.serial == 1 && unit.sio1) {
        switch (e.kind) {
        case ProbeKind::LineRx: frame(SIO1_RXD, SIO1_RX_BYTE, e); break;
        case ProbeKind::LineTx: frame(SIO1_TXD, SIO1_TX_BYTE, e); break;
        case ProbeKind::LineBreak:
            change(e.start, SIO1_RX_BYTE, 0);
            change(e.start, SIO1_RXD, 0);
            change(e.end, SIO1_RXD, 1);
            break;
        default:
            change(e.when, SIO1_DR, uart_data_ready(e));
            change(e.when, SIO1_THRE, uart_thr_empty(e));
            break;
        }
        return;
    }
    if (line && e.serial != SIO0) return;
    switch (e.kind) {
    case ProbeKind::Led: change(e.when, LED, e.level); break;
    case ProbeKind::LineRx: frame(RXD, RX_BYTE, e); break;
    case ProbeKind::LineTx: frame(TXD, TX_BYTE, e); break;
    case ProbeKind::LineBreak:
        // The receiver loads a 0x00 for it; the line stays at space to the break's end.
        change(e.start, RX_BYTE, 0);
        change(e.start, RXD, 0);
        change(e.end, RXD, 1);
        break;
    case ProbeKind::IrqLevel:
        if (e.irq >= 0 && e.irq < IRQ_LINES) {
            unit.irq_seen[e.irq] = true;
            change(e.when, IRQ_BASE + e.irq, e.level);
        }
        break;
    case ProbeKind::InterruptFlag: change(e.when, CPU_IF, e.level); break;
    case ProbeKind::UartStatus:
        change(e.when, UART_DR, uart_data_ready(e));
        change(e.when, UART_THRE, uart_thr_empty(e));
        break;
    default: break;
    }
}

std::vector<std::pair<int, std::string>> VcdWriter::unit_vars(unsigned board) const {
    const Unit& unit = units_[board];
    std::vector<std::pair<int, std::string>> vars = {
        {LED, "led"}, {RXD, "rxd"}, {TXD, "txd"}, {RX_BYTE, "rx_byte"}, {TX_BYTE, "tx_byte"},
        {CPU_IF, "cpu_if"}, {UART_DR, "uart_dr"}, {UART_THRE, "uart_thre"},
    };
    for (int irq = 0; irq < IRQ_LINES; ++irq)
        if (unit.irq_seen[irq] || (unit.sio1 && irq == 3)) vars.emplace_back(IRQ_BASE + irq, "irq" + std::to_string(irq));
    if (unit.sio1)
        vars.insert(vars.end(), {{SIO1_RXD, "sio1_rxd"}, {SIO1_TXD, "sio1_txd"}, {SIO1_RX_BYTE, "sio1_rx_byte"},
                                 {SIO1_TX_BYTE, "sio1_tx_byte"}, {SIO1_DR, "sio1_dr"}, {SIO1_THRE, "sio1_thre"}});
    if (!buses_)
        vars.erase(std::remove_if(vars.begin(), vars.end(), [](const auto& v) { return is_bus(v.first); }), vars.end());
    for (auto& v : vars) v.first += static_cast<int>(board) * SIGNALS;
    return vars;
}

void VcdWriter::write(std::ostream& out, vtime end) const {
    const std::vector<std::pair<int, std::string>> vars = unit_vars(0);
    const std::vector<std::pair<int, std::string>> vars2 =
        units_.size() > 1 ? unit_vars(1) : std::vector<std::pair<int, std::string>>{};
    const auto declare = [&out](const std::vector<std::pair<int, std::string>>& list) {
        for (const auto& [signal, name] : list)
            out << "$var wire " << (is_bus(signal) ? 8 : 1) << " " << id_of(signal) << " " << name << " $end\n";
    };

    out << "$comment exboard: virtual time at " << time_.cpu_ips << " instructions per second $end\n";
    out << "$version exboard $end\n$timescale 1ns $end\n$scope module board $end\n";
    declare(vars);
    if (units_.size() > 1) {
        out << "$scope module b2 $end\n";
        declare(vars2);
        out << "$upscope $end\n";
    }
    out << "$upscope $end\n$enddefinitions $end\n";

    const std::vector<std::uint32_t> initial = initial_values();
    out << "#" << to_ns(start_) << "\n$dumpvars\n";
    for (const auto* list : {&vars, &vars2})
        for (const auto& [signal, name] : *list)
            out << value_text(initial[signal], is_bus(signal) ? 8 : 1, id_of(signal), UNKNOWN) << "\n";
    out << "$end\n";

    // What was written out, then what is still kept.
    if (body_) {
        char chunk[1 << 16];
        bool read_all = !body_failed_ && std::fflush(body_) == 0 && std::fseek(body_, 0, SEEK_SET) == 0;
        for (std::size_t n; read_all && (n = std::fread(chunk, 1, sizeof chunk, body_)) > 0;)
            out.write(chunk, static_cast<std::streamsize>(n));
        read_all = read_all && !std::ferror(body_);
        std::fseek(body_, 0, SEEK_END);
        if (!read_all) out.setstate(std::ios::failbit);
    }
    std::vector<Change> sorted = changes_;
    std::stable_sort(sorted.begin(), sorted.end(), [](const Change& a, const Change& b) { return a.ns < b.ns; });
    std::vector<std::uint32_t> now = now_;
    std::uint64_t stamp = stamp_;
    std::string text;
    for (const Change& c : sorted) body_line(text, c, now, stamp);
    out << text;
    const std::uint64_t end_ns = to_ns(end);
    if (end_ns > stamp) out << "#" << end_ns << "\n";
}

}  // namespace exboard
