#include "debug/monitor.h"


#include <algorithm>
#include <cctype>
#include <functional>
#include <cstdarg>
#include <cstdio>
#include <sstream>
#include <vector>

#include "board/history.h"
#include "board/symbols.h"
#include "devices/i386ex_ports.h"
#include "machine/cpu.h"

namespace exboard {

namespace {

std::vector<std::string> words(const std::string& line) {
    std::istringstream in(line);
    std::vector<std::string> w;
    std::string s;
    while (in >> s) w.push_back(s);
    return w;
}

std::string lower(std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

std::string format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
std::string format(const char* fmt, ...) {
    char b[512];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(b, sizeof b, fmt, ap);
    va_end(ap);
    return b;
}

std::string bits(std::uint8_t v) {
    std::string s;
    for (int i = 7; i >= 0; --i) s.push_back((v >> i) & 1 ? '1' : '0');
    return s;
}

// The IRQs set in `v`, "none" when none; the slave's inputs are IRQ8-IRQ15.
std::string irqs(std::uint8_t v, int first = 0) {
    std::string s;
    for (int i = 0; i < 8; ++i)
        if (v & (1 << i)) s += (s.empty() ? "IRQ" : " IRQ") + std::to_string(first + i);
    return s.empty() ? "none" : s;
}

const char* mode_name(int mode) {
    switch (mode) {
    case 0: return "interrupt on terminal count";
    case 1: return "hardware one-shot";
    case 2: return "rate generator";
    case 3: return "square wave";
    case 4: return "software strobe";
    default: return "hardware strobe";
    }
}

bool parse_number(const std::string& text, unsigned long& value) {
    if (text.empty()) return false;
    char* end = nullptr;
    const bool hex_suffix = text.size() > 1 && (text.back() == 'h' || text.back() == 'H');
    const std::string digits = hex_suffix ? text.substr(0, text.size() - 1) : text;
    value = std::strtoul(digits.c_str(), &end, hex_suffix ? 16 : 0);
    return end && *end == '\0' && !digits.empty();
}

// The 16450's bits the report names (the registers come from the board's snapshot).
constexpr std::uint8_t UART_IER_RDA = 0x01, UART_IER_THRE = 0x02, UART_IER_RLS = 0x04, UART_IER_MS = 0x08;
constexpr std::uint8_t UART_IIR_NO_INT = 0x01, UART_LCR_DLAB = 0x80;
constexpr std::uint8_t UART_LSR_DR = 0x01, UART_LSR_OE = 0x02, UART_LSR_THRE = 0x20, UART_LSR_TEMT = 0x40;

}  // namespace

std::string Monitor::help() {
    return "monitor commands (gdb: monitor CMD; terminal: the escape key, then m):\n"
           "  pic                      both controllers' IRR, ISR, IMR, vector base, what is pending\n"
           "  pit                      the timer unit's clock and its three counters\n"
           "  uart                     the 16450's registers, speed, receive and transmit state\n"
           "  ports                    the I/O-port unit's port 1-3 registers and the LED\n"
           "  vectors                  vectors 08h, 0Ch, 1Ch and who owns each\n"
           "  ticks                    timer ticks and virtual time\n"
           "  symbols [ADDR|NAME]      the program's symbols near an address (default: CS:IP)\n"
           "  break-on int21 [off]     hold the board at each INT 21h call\n"
           "  break-on vector N [off]  hold it when an interrupt comes through vector N (0x0C)\n"
           "  break-on check [off]     hold it at the next report of the checks\n"
           "  break-on                 what the board breaks on\n"
           "  checks                   what the checks reported (mistakes in interrupt and serial code)\n"
           "  why irq N [last]         why IRQ N is not taken now, link by link (last: its last request)\n"
           "  linear on|off            gdb's addresses: linear, or the program's own (what lies\n"
           "                           below it at 100000 + linear); scripts/exam.gdb moves the\n"
           "                           symbols (without it: maintenance flush register-cache)\n"
           "  continue                 let a held board go on\n"
           "  save-state FILE          the board's whole state now, to a file that\n"
           "                           exboard --load-state FILE starts from\n"
           "  back irq N | eoi | write PORT | vector N | TIME\n"
           "                           back to the last IRQ N raised, EOI, write to PORT (3F8h),\n"
           "                           change of vector N (0Ch), or TIME ago (2.5s); with a history\n"
           "  forward                  back to the present\n";
}

std::string Monitor::run(const std::string& line) {
    const std::vector<std::string> w = words(line);
    if (w.empty()) return help();
    const std::string cmd = lower(w[0]);
    const std::string rest = line.substr(line.find(w[0]) + w[0].size());
    if (cmd == "help" || cmd == "?") return help();
    if (w.size() > 1 && (cmd == "pic" || cmd == "pit" || cmd == "uart" || cmd == "ports" || cmd == "vectors" || cmd == "ticks" || cmd == "continue"))
        return "monitor: " + cmd + " takes no arguments\n";
    if (cmd == "pic") return pic();
    if (cmd == "pit") return pit();
    if (cmd == "uart") return uart();
    if (cmd == "ports") return ports();
    if (cmd == "vectors") return vectors();
    if (cmd == "ticks") return ticks();
    if (cmd == "symbols") return symbols(w.size() > 1 ? w[1] : "");
    if (cmd == "break-on") return break_on(rest);
    if (cmd == "linear") return linear(w.size() > 1 ? lower(w[1]) : "");
    if (cmd == "checks") return w.size() > 1 ? "monitor: checks takes no arguments\n" : checks();
    if (cmd == "why") return why(w);
    if (cmd == "save-state") return save_state(rest);
    if (cmd == "back") return back(std::vector<std::string>(w.begin() + 1, w.end()));
    if (cmd == "forward") return w.size() > 1 ? "monitor: forward takes no arguments\n" : forward();
    if (cmd == "continue") {
        if (!board_.held()) return "the board is running\n";
        board_.resume();
        return "the board runs on\n";
    }
    return "monitor: no command \"" + w[0] + "\"; monitor help lists them\n";
}

std::string Monitor::save_state(const std::string& args) {
    // The file name is the rest of the line, so that one with spaces is taken whole.
    const auto from = args.find_first_not_of(" \t");
    const auto to = args.find_last_not_of(" \t\r\n");
    if (from == std::string::npos) return "monitor: save-state needs a file name (save-state FILE)\n";
    const std::string path = args.substr(from, to - from + 1);
    if (!save_state_) return "monitor: save-state is not available in this run\n";
    const std::string why = save_state_(path);
    if (!why.empty()) return "monitor: save-state " + why + "\n";
    return "the board's state at " + std::to_string(board_.now()) + " instructions is in " + path +
           " (exboard --load-state " + path + " starts from it)\n";
}

std::string Monitor::where_now() const {
    const BoardSnapshot b = board_.snapshot();
    std::string where = format("%04X:%04X", b.cpu.cs, b.cpu.ip);
    const SymbolTable* syms = board_.symbols();
    if (syms && b.cpu.cs == board_.program_segment()) {
        const std::string d = syms->describe(b.cpu.ip);
        if (!d.empty()) where += " (" + d + ")";
    }
    return where + format(" at %.6f s (instruction %llu)", b.seconds, static_cast<unsigned long long>(b.now));
}

std::string Monitor::back(const std::vector<std::string>& a) {
    if (!history_) return "monitor: back needs the board's history (exboard --history 60s, say)\n";
    const std::string usage = "monitor: back irq N | back eoi | back write PORT | back vector N | back TIME (2.5s)\n";
    if (a.empty()) return usage;
    const std::string what = lower(a[0]);
    auto number = [&](unsigned long& v, unsigned long max) { return a.size() == 2 && parse_number(a[1], v) && v <= max; };
    std::function<bool(const ProbeEvent&)> match;
    bool before_instruction = false;
    std::string name;
    unsigned long v = 0;
    try {
        if (what == "irq") {
            if (!number(v, 7)) return "monitor: back irq takes an IRQ number, 0 to 7\n";
            match = [v](const ProbeEvent& e) { return e.kind == ProbeKind::IrqLevel && e.level && e.irq == static_cast<int>(v); };
            name = format("IRQ %lu raised", v);
        } else if (what == "eoi") {
            if (a.size() != 1) return "monitor: back eoi takes no arguments\n";
            match = [](const ProbeEvent& e) { return e.kind == ProbeKind::Eoi; };
            before_instruction = true;
            name = "EOI";
        } else if (what == "write") {
            if (!number(v, 0xFFFF)) return "monitor: back write takes a port, 0 to FFFFh (3F8h)\n";
            match = [v](const ProbeEvent& e) { return e.kind == ProbeKind::Io && e.write && e.port == v; };
            before_instruction = true;
            name = format("write to port %04lXh", v);
        } else if (what == "vector") {
            if (!number(v, 0xFF)) return "monitor: back vector takes a vector, 0 to FFh (0Ch)\n";
            match = [v](const ProbeEvent& e) { return e.kind == ProbeKind::Vector && e.vector == v; };
            before_instruction = true;
            name = format("change of vector %02lXh", v);
        } else {
            double seconds = 0;
            try {
                seconds = parse_history_seconds(a[0]);
            } catch (const std::invalid_argument&) {
                return usage;
            }
            if (a.size() != 1) return usage;
            const vtime span = board_.time().from_seconds(seconds);
            const vtime now = board_.now();
            const bool clipped = span > now - history_->start();
            history_->go_to({clipped ? history_->start() : now - span, false});
            return std::string(clipped ? "back to the start of the history, " : "back at ") + where_now() + "\n";
        }
        if (!history_->back_to_event(match, before_instruction))
            return "no " + name + " in the history before now (it holds " +
                   format("%.3f s", board_.time().to_seconds(board_.now() - history_->start())) + " back); the board is where it was\n";
    } catch (const std::exception& e) {
        return std::string("monitor: ") + e.what() + "\n";
    }
    return "back at the last " + name + ": " + where_now() + "\n";
}

std::string Monitor::forward() {
    if (!history_) return "monitor: forward needs the board's history (exboard --history 60s, say)\n";
    if (!history_->in_past()) return "the board is at the present already\n";
    history_->to_present();
    return "back at the present: " + where_now() + "\n";
}

std::string Monitor::pic() const {
    const BoardSnapshot b = board_.snapshot();
    const BoardSnapshot::Pic& p = b.pic;
    std::string s = "master 8259A (20h-21h, F020h-F021h), to the CPU's INTR:\n";
    s += format("IRR %02X  %s  requests: %s\n", p.irr, bits(p.irr).c_str(), irqs(p.irr).c_str());
    s += format("ISR %02X  %s  in service: %s\n", p.isr, bits(p.isr).c_str(), irqs(p.isr).c_str());
    s += format("IMR %02X  %s  masked: %s\n", p.imr, bits(p.imr).c_str(), irqs(p.imr).c_str());
    s += format("vector base %02Xh (IRQ0 -> %02Xh, IRQ4 -> %02Xh)\n", p.vector_base, p.vector_base, p.vector_base + 4);
    s += std::string("pending for the CPU: ") + (p.int_output ? "yes" : "no") +
         (b.cpu.interrupts_enabled ? " (IF set)" : " (IF clear)") + "\n";
    const BoardSnapshot::Pic& q = b.slave_pic;
    s += "slave 8259A (A0h-A1h, F0A0h-F0A1h), on the master's IRQ2:\n";
    s += format("IRR %02X  %s  requests: %s\n", q.irr, bits(q.irr).c_str(), irqs(q.irr, 8).c_str());
    s += format("ISR %02X  %s  in service: %s\n", q.isr, bits(q.isr).c_str(), irqs(q.isr, 8).c_str());
    s += format("IMR %02X  %s  masked: %s\n", q.imr, bits(q.imr).c_str(), irqs(q.imr, 8).c_str());
    s += format("vector base %02Xh (IRQ8 -> %02Xh, IRQ10 -> %02Xh)\n", q.vector_base, q.vector_base, q.vector_base + 2);
    s += std::string("pending on the master's IRQ2: ") + (q.int_output ? "yes" : "no") + "\n";
    return s;
}

std::string Monitor::pit() const {
    const BoardSnapshot::Timer t = board_.snapshot().timer;
    const double per_pulse = t.clock_hz ? static_cast<double>(board_.time().cpu_ips) / t.clock_hz : 0.0;
    std::string s = format("timer unit (40h-43h, F040h-F043h), clock %u Hz (%g instructions a pulse)\n", t.clock_hz,
                           per_pulse);
    static const char* const ACCESS[] = {"latch", "LSB only", "MSB only", "LSB then MSB"};
    for (int n = 0; n < 3; ++n) {
        const BoardSnapshot::Counter& c = t.counters[n];
        const std::string count = c.bcd ? format("%04X", c.count) : c.count ? format("%u", c.count) : "0 (65536)";
        const std::string value = c.bcd ? format("%04X", c.value) : format("%u", c.value);
        s += format("counter %d -> IRQ%d: mode %d (%s), %s, %s; count %s, now %s; OUT %s; %s%s\n", n, c.irq, c.mode,
                    mode_name(c.mode), c.bcd ? "BCD" : "binary", ACCESS[c.access & 3], count.c_str(), value.c_str(),
                    c.out ? "high" : "low", c.counting ? "counting" : "not counting",
                    c.null_count ? ", null count (the count written is not loaded yet)" : "");
    }
    return s;
}

std::string Monitor::uart() const {
    const SerialSnapshot::Uart u = board_.snapshot().serial[SIO0].uart;
    std::string s;
    const double bps = u.divisor ? static_cast<double>(board_.time().uart_clock_hz) / (16.0 * u.divisor) : 0.0;
    s += format("IER %02X  %s  interrupts on: %s%s%s%s%s\n", u.ier, bits(u.ier).c_str(),
                u.ier & UART_IER_RDA ? "received data " : "", u.ier & UART_IER_THRE ? "THR empty " : "",
                u.ier & UART_IER_RLS ? "line status " : "", u.ier & UART_IER_MS ? "modem status " : "",
                (u.ier & 0x0F) ? "" : "none");
    s += format("IIR %02X  %s\n", u.iir, (u.iir & UART_IIR_NO_INT) ? "no interrupt pending" : "interrupt pending");
    s += format("LCR %02X  DLAB %d, %d data bits, %s stop, parity %s\n", u.lcr, (u.lcr & UART_LCR_DLAB) ? 1 : 0,
                5 + (u.lcr & 3), (u.lcr & 4) ? "2" : "1", (u.lcr & 8) ? "on" : "none");
    s += format("MCR %02X  MSR %02X  SCR %02X\n", u.mcr, u.msr, u.scr);
    s += format("LSR %02X  DR %d  OE %d  THRE %d  TEMT %d\n", u.lsr, (u.lsr & UART_LSR_DR) ? 1 : 0,
                (u.lsr & UART_LSR_OE) ? 1 : 0, (u.lsr & UART_LSR_THRE) ? 1 : 0, (u.lsr & UART_LSR_TEMT) ? 1 : 0);
    s += format("divisor %u (%.1f bit/s, %.3f ms a frame)\n", u.divisor, bps, board_.time().to_seconds(u.frame_time) * 1000.0);
    s += format("receive: %s; transmit: %s; interrupt line %s; overruns %u\n",
                (u.lsr & UART_LSR_DR) ? "a byte waits in RBR" : "nothing waiting",
                u.transmitter_busy ? "a frame on the wire" : ((u.lsr & UART_LSR_THRE) ? "idle" : "THR full"),
                u.irq ? "high" : "low", u.overruns);
    return s;
}

std::string Monitor::ports() const {
    const I386exPortUnit& p = board_.port_unit();
    std::string s;
    for (int n = 1; n <= 3; ++n) {
        const std::uint16_t cfg = n == 1 ? I386exPortUnit::P1CFG : n == 2 ? I386exPortUnit::P2CFG : I386exPortUnit::P3CFG;
        const std::uint16_t dir = n == 1 ? I386exPortUnit::P1DIR : n == 2 ? I386exPortUnit::P2DIR : I386exPortUnit::P3DIR;
        const std::uint16_t ltc = n == 1 ? I386exPortUnit::P1LTC : n == 2 ? I386exPortUnit::P2LTC : I386exPortUnit::P3LTC;
        s += format("P%d: CFG %02X  DIR %02X  LTC %02X  PIN %02X\n", n, p.reg(cfg), p.reg(dir), p.reg(ltc), p.pin_levels(n));
    }
    const std::uint8_t cfg = p.reg(I386exPortUnit::P3CFG), dir = p.reg(I386exPortUnit::P3DIR), ltc = p.reg(I386exPortUnit::P3LTC);
    const std::uint8_t m = I386exPortUnit::LED_PIN_MASK;
    s += format("LED on P3.6: %s (%s, %s, latch %d)\n", p.led_lit() ? "lit" : "dark",
                (cfg & m) ? "given to its peripheral" : "a port pin", (dir & m) ? "input or open drain" : "an output",
                (ltc & m) ? 1 : 0);
    return s;
}

std::string Monitor::vectors() const {
    std::string s;
    const SymbolTable* syms = board_.symbols();
    for (std::uint8_t n : {0x08, 0x0C, 0x1C}) {
        const FarPtr v = board_.vector(n);
        std::string who;
        if (v == board_.nuvek_vector(n)) {
            who = "NUVEK's own";
        } else if (v.segment == board_.psp_segment()) {
            who = "the program's";
            if (syms) {
                const std::string name = syms->describe(v.offset);
                if (!name.empty()) who += " " + name;
            }
        } else {
            who = "someone else's";
        }
        s += format("%02Xh -> %04X:%04X  %s\n", n, v.segment, v.offset, who.c_str());
    }
    return s;
}

std::string Monitor::ticks() const {
    const BoardSnapshot b = board_.snapshot();
    return format("ticks %llu; virtual time %llu instructions, %.6f s (%s)\n", static_cast<unsigned long long>(b.ticks),
                  static_cast<unsigned long long>(b.now), b.seconds, board_.held() ? "held" : "running");
}

std::string Monitor::symbols(const std::string& arg) const {
    const SymbolTable* syms = board_.symbols();
    if (!syms) return "no symbols are loaded (--elf)\n";
    const Cpu& cpu = board_.cpu();
    const std::uint32_t base = view_.segment_base;
    std::uint32_t offset;
    if (arg.empty()) {
        const std::uint32_t linear = real_linear(cpu.cs(), cpu.ip());
        if (linear < base || linear - base > 0xFFFF)
            return format("CS:IP %04X:%04X is outside the program's segment\n", cpu.cs(), cpu.ip());
        offset = linear - base;
    } else if (auto sym = syms->find(arg)) {
        offset = sym->address;
    } else {
        unsigned long v = 0;
        if (!parse_number(arg, v)) return "monitor: symbols: \"" + arg + "\" is neither a symbol nor an address\n";
        const std::uint32_t linear = view_.to_linear(v);
        if (linear < base || linear - base > 0xFFFF) return "monitor: symbols: " + arg + " is outside the program's segment\n";
        offset = linear - base;
    }
    std::string s = format("near %04X (%s):\n", offset, syms->describe(offset).c_str());
    for (const SymbolTable::Symbol& sym : syms->around(offset + 1, 3, 3))
        s += format("  %04X %s%s %s\n", sym.address, sym.address <= offset && offset < sym.address + std::max(1u, sym.size) ? "*" : " ",
                    sym.function ? "function" : "data    ", sym.name.c_str());
    return s;
}

std::string Monitor::break_on(const std::string& args) {
    const std::vector<std::string> w = words(args);
    if (w.empty()) {
        std::string s = "break-on: int21 ";
        s += board_.breaks_on_dos() ? "on" : "off";
        s += "; vectors:";
        bool any = false;
        for (int n = 0; n < 256; ++n)
            if (board_.breaks_on_vector(static_cast<std::uint8_t>(n))) {
                s += format(" %02Xh", n);
                any = true;
            }
        if (!any) s += " none";
        if (checks_) s += std::string("; check ") + (break_on_check_ ? "on" : "off");
        return s + "\n";
    }
    const std::string what = lower(w[0]);
    if (what == "check") {
        if (w.size() > 2 || (w.size() == 2 && lower(w[1]) != "off" && lower(w[1]) != "on"))
            return "monitor: break-on check takes only \"off\" or \"on\"\n";
        if (!checks_) return "monitor: the checks are off in this run (--checks off), so none can stop it\n";
        break_on_check_ = w.size() == 1 || lower(w[1]) == "on";
        return std::string("break-on check ") + (break_on_check_ ? "on: the board stops at the next report" : "off") + "\n";
    }
    if (what == "int21") {
        if (w.size() > 2 || (w.size() == 2 && lower(w[1]) != "off" && lower(w[1]) != "on"))
            return "monitor: break-on int21 takes only \"off\" or \"on\"\n";
        const bool on = w.size() == 1 || lower(w[1]) == "on";
        board_.break_on_dos(on);
        return std::string("break-on int21 ") + (on ? "on: the board stops at each INT 21h call" : "off") + "\n";
    }
    if (what == "vector") {
        unsigned long n = 0;
        if (w.size() < 2 || !parse_number(w[1], n) || n > 0xFF) return "monitor: break-on vector wants a vector from 0 to 0xFF (break-on vector 0x0C)\n";
        if (w.size() > 3 || (w.size() == 3 && lower(w[2]) != "off" && lower(w[2]) != "on"))
            return "monitor: break-on vector N takes only \"off\" or \"on\" after N\n";
        const bool on = w.size() == 2 || lower(w[2]) == "on";
        board_.break_on_vector(static_cast<std::uint8_t>(n), on);
        return format("break-on vector %02Xh %s\n", static_cast<unsigned>(n),
                      on ? "on: the board stops when an interrupt comes through it" : "off");
    }
    return "monitor: break-on what? int21, vector N or check\n";
}

std::string Monitor::linear(const std::string& arg) {
    if (arg == "on") view_.linear = true;
    else if (arg == "off") view_.linear = false;
    else if (!arg.empty()) return "monitor: linear takes on or off\n";
    // exam.gdb reads the program's segment from this to move the program's symbols. gdb takes
    // a return address the program's calls pushed (an offset in CS) for the caller's PC as it
    // is: its callers are found here only by exam.gdb's unwinder, which adds CS's base.
    return view_.linear ? format("addresses are linear (0 to FFFFF); the program's segment %04X starts at %X\n"
                                 "the callers' return addresses on the stack are offsets in their CS: gdb finds the "
                                 "program's callers here with scripts/exam.gdb, which adds CS's base\n",
                                 view_.segment_base >> 4, view_.segment_base)
                        : format("addresses are offsets in the program's segment %04X; what lies below it is at "
                                 "100000 plus its linear address\n", view_.segment_base >> 4);
}

void Monitor::set_checks(Checks* checks) {
    checks_ = checks;
    if (!checks_) return;
    checks_->on_report([this](const CheckReport& r) {
        if (!break_on_check_) return;
        DebugStop why;
        why.why = DebugStop::Why::Check;
        why.check = r.name;
        board_.hold_soon(why);
    });
}

std::string Monitor::checks() const {
    if (!checks_) return "the checks are off in this run (--checks off)\n";
    if (checks_->count() == 0) return "no check has reported anything so far\n";
    std::string s;
    for (const CheckReport& r : checks_->reports()) s += r.text() + "\n";
    if (checks_->count() > checks_->reports().size())
        s += format("... and %llu more, not kept\n",
                    static_cast<unsigned long long>(checks_->count() - checks_->reports().size()));
    return s;
}

std::string Monitor::why(const std::vector<std::string>& w) const {
    unsigned long n = 0;
    if (w.size() < 3 || lower(w[1]) != "irq" || !parse_number(w[2], n) || w.size() > 4 ||
        (w.size() == 4 && lower(w[3]) != "last"))
        return "monitor: why irq N [last] (N from 0 to 15: why irq 4)\n";
    if (!checks_) return "monitor: why irq follows the checks' watch of the run, which is off (--checks off)\n";
    if (n >= Checks::IRQS) return checks_->why_irq(static_cast<int>(std::min<unsigned long>(n, 1000)));
    return w.size() == 4 ? checks_->why_irq_last(static_cast<int>(n)) : checks_->why_irq(static_cast<int>(n));
}

}  // namespace exboard
