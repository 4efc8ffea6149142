#include "checks/checks.h"

#include <cstdio>
#include <functional>
#include <stdexcept>

#include "board/symbols.h"
#include "devices/pic8259.h"
#include "devices/pit8254.h"
#include "devices/uart16450.h"
#include "machine/cpu.h"
#include "machine/far_ptr.h"
#include "machine/reg.h"
#include "nuvek/nuvek.h"

namespace exboard {

namespace {

// How long interrupts may stay off while a request waits: 10 ms, some ten bytes at 9600 bit/s.
constexpr double DEFAULT_OFF_SECONDS = 0.010;

const Reg SAVED_REGS[] = {Reg::EAX, Reg::EBX, Reg::ECX, Reg::EDX,
                          Reg::ESI, Reg::EDI, Reg::EBP, Reg::DS,
                          Reg::ES,  Reg::FS,  Reg::GS};
const char* const SAVED_NAMES[] = {"EAX", "EBX", "ECX", "EDX", "ESI", "EDI", "EBP", "DS", "ES", "FS", "GS"};

std::string hex2(unsigned v) {
    char b[8];
    std::snprintf(b, sizeof b, "%02Xh", v & 0xFF);
    return b;
}
std::string hex4(unsigned v) {
    char b[8];
    std::snprintf(b, sizeof b, "%04X", v & 0xFFFF);
    return b;
}
// A port as a program's source writes it: 20h, 0A0h.
std::string port_text(unsigned v) {
    char b[8];
    std::snprintf(b, sizeof b, "%X", v & 0xFFFF);
    return std::string(b[0] >= 'A' ? "0" : "") + b + "h";
}
std::string far_text(FarPtr p) { return hex4(p.segment) + ":" + hex4(p.offset); }
std::string irq_text(int irq) { return "IRQ" + std::to_string(irq); }
std::string seconds_text(double s) {
    char b[32];
    std::snprintf(b, sizeof b, "%.6f s", s);
    return b;
}
std::uint32_t linear_of(FarPtr p) { return p.linear(); }
bool in_program_memory(std::uint32_t linear) {
    return linear >= segment_base(Nuvek::PSP_SEGMENT) && linear < segment_base(Nuvek::MEMORY_TOP_SEGMENT);
}

}  // namespace

const std::vector<Checks::Info>& Checks::catalogue() {
    static const std::vector<Info> all = {
        {"eoi-missing", "a hardware interrupt's handler returns while its request is still in service, with no EOI"},
        {"handler-clobbers", "a hardware interrupt's handler changes a register of the code it interrupted"},
        {"handler-stack", "a handler's stack is not where it was at entry when it reaches IRET"},
        {"handler-no-iret", "a handler leaves its interrupt frame without IRET (RET or RETF)"},
        {"eoi-nothing", "an EOI while no interrupt is in service"},
        {"eoi-slave-missing", "a slave controller's interrupt ended with an EOI to the master only"},
        {"eoi-wrong-controller", "the handler of a master controller's interrupt wrote its EOI to the slave"},
        {"eoi-wrong-level", "a specific EOI for a level that is not in service"},
        {"vector-not-set", "an interrupt source enabled by the program comes through a vector it never set"},
        {"dos-in-handler", "a DOS service called from inside a hardware interrupt's handler"},
        {"interrupts-off", "interrupts left off for longer than the limit while a request waits"},
        {"rbr-empty-read", "the receive buffer read while no byte was ready"},
        {"thr-overwrite", "a byte written to the transmit buffer while it still held one"},
        {"overrun", "a received byte lost because the one before it was not read in time"},
        {"vector-not-restored", "a vector left pointing into the program's memory when it ended"},
    };
    return all;
}

bool Checks::known(const std::string& name) {
    for (const Info& i : catalogue())
        if (name == i.name) return true;
    return false;
}

ChecksMode Checks::parse_mode(const std::string& text) {
    if (text == "off") return ChecksMode::Off;
    if (text == "warn") return ChecksMode::Warn;
    if (text == "error") return ChecksMode::Error;
    throw std::invalid_argument("--checks takes off, warn or error, not \"" + text + "\"");
}

std::string CheckReport::text() const {
    std::string s = "check " + name + " at " + hex4(place.cs) + ":" + hex4(place.ip);
    if (!symbol.empty() || !source.empty())
        s += " (" + symbol + (symbol.empty() || source.empty() ? "" : ", ") + source + ")";
    return s + ", " + seconds_text(seconds) + ": " + sentence;
}

Checks::Checks(Board& board)
    : board_(board),
      wiring_(Board::wiring()),
      off_limit_(static_cast<vtime>(DEFAULT_OFF_SECONDS * static_cast<double>(board.time().cpu_ips))) {
    ier_seen_.assign(wiring_.serial_ports.size(), 0);
    receivers_.resize(wiring_.serial_ports.size());
    note_masks_and_enables();
    board_.add_watcher(this);
}

const Pic8259& Checks::controller(int c) const { return c == 0 ? board_.pic() : board_.slave_pic(); }

std::string Checks::controller_text(int c) const {
    return std::string(c == 0 ? "the master controller" : "the slave controller") + " (port " +
           port_text(controller_row(c).base) + ")";
}

std::string Checks::eoi_text(int c) const { return "out " + port_text(controller_row(c).base) + ", 20h"; }

int Checks::serial_at(std::uint16_t base) const {
    for (std::size_t n = 0; n < wiring_.serial_ports.size(); ++n)
        if (wiring_.serial_ports[n].base == base) return static_cast<int>(n);
    return -1;
}

int Checks::serial_on(int irq) const {
    for (std::size_t n = 0; n < wiring_.serial_ports.size(); ++n)
        if (wiring_.serial_ports[n].irq == irq) return static_cast<int>(n);
    return -1;
}

// "IRQ3 (SIO1)", "IRQ10 (timer counter 1)": the line and what drives it on this board.
std::string Checks::line_text(int irq) const {
    const int n = serial_on(irq);
    if (n >= 0) return irq_text(irq) + " (" + wiring_.serial_ports[n].name + ")";
    for (const TimerRow& t : wiring_.timers)
        for (int k = 0; k < 3; ++k)
            if (t.irq[k] == irq) return irq_text(irq) + " (" + t.name + " counter " + std::to_string(k) + ")";
    if (irq == wiring_.cascade_irq) return irq_text(irq) + " (the slave controller's cascade)";
    return irq_text(irq);
}

// What the program enables is measured from the masks and IERs as they are now.
void Checks::note_masks_and_enables() {
    for (int c = 0; c < 2; ++c) imr_seen_[c] = controller(c).imr();
    for (std::size_t n = 0; n < ier_seen_.size(); ++n) ier_seen_[n] = board_.uart(static_cast<unsigned>(n)).ier();
}

Checks::~Checks() { board_.remove_watcher(this); }

std::vector<CheckReport> Checks::reports_since(vtime from) const {
    std::vector<CheckReport> out;
    for (const CheckReport& r : reports_)
        if (r.when >= from) out.push_back(r);
    return out;
}

void Checks::disable(const std::string& name) {
    if (!known(name)) {
        std::string names;
        for (const Info& i : catalogue()) names += std::string(names.empty() ? "" : ", ") + i.name;
        throw std::invalid_argument("no check is named \"" + name + "\"; the checks are " + names);
    }
    disabled_.insert(name);
}

std::string Checks::where(Place at) const {
    if (at.cs == Nuvek::SEGMENT) return "NUVEK";
    const SymbolTable* syms = board_.symbols();
    if (syms && at.cs == board_.psp_segment()) return syms->describe(at.ip);
    return "";
}

std::string Checks::source_of(Place at) const {
    const SymbolTable* syms = board_.symbols();
    if (syms && at.cs == board_.psp_segment()) return syms->source_line(at.ip);
    return "";
}

void Checks::report(const char* name, Place at, const std::string& sentence, const std::string& key) {
    if (disabled_.count(name)) return;
    const std::string id = std::string(name) + "@" + (key.empty() ? hex4(at.cs) + ":" + hex4(at.ip) : key);
    if (!seen_.insert(id).second) return;
    // Each report names a distinct place, but a program can make many: the set of those seen
    // is bounded with the reports kept.
    if (seen_.size() > 4 * MAX_KEPT) seen_.erase(seen_.begin());
    CheckReport r;
    r.name = name;
    r.sentence = sentence;
    r.place = at;
    r.symbol = where(at);
    r.source = source_of(at);
    r.when = board_.now();
    r.seconds = board_.time().to_seconds(r.when);
    ++count_;
    ++counts_[r.name];
    if (reports_.size() < MAX_KEPT) reports_.push_back(r);
    for (auto& l : listeners_) l(r);
}

bool Checks::program_code(Place at) const { return at.cs != Nuvek::SEGMENT; }

bool Checks::program_handler(const Frame& f) const {
    return f.entry.handler.segment != Nuvek::SEGMENT && in_program_memory(linear_of(f.entry.handler));
}

const Checks::Frame* Checks::hardware_frame() const {
    for (auto it = frames_.rbegin(); it != frames_.rend(); ++it)
        if (it->entry.irq >= 0) return &*it;
    return nullptr;
}

bool Checks::in_hardware_handler() const { return hardware_frame() != nullptr; }

std::string Checks::handler_name(const Frame& f) const {
    const std::string name = where({f.entry.handler.segment, f.entry.handler.offset});
    return "the handler of " + irq_text(f.entry.irq) + " at " + far_text(f.entry.handler) +
           (name.empty() ? "" : " (" + name + ")");
}

void Checks::read_registers(std::uint32_t* out) const {
    const Cpu& cpu = board_.cpu();
    for (unsigned i = 0; i < SAVED; ++i)
        out[i] = i < 7 ? cpu.reg32(SAVED_REGS[i]) : cpu.reg16(SAVED_REGS[i]);
}

// Frames that code running on `ss` with `sp` above them has left, with no IRET: their
// handlers returned another way.
void Checks::frames_left(std::uint16_t ss, std::uint16_t sp) {
    while (!frames_.empty() && frames_.back().entry.ss == ss && frames_.back().entry.sp < sp) {
        const Frame f = frames_.back();
        frames_.pop_back();
        // DOS calls a Ctrl-Break handler with INT 23h and lets it return with RETF, the carry
        // flag then saying whether to end the program: that is no mistake.
        if (!program_handler(f) || (f.entry.irq < 0 && f.entry.vector == 0x23)) continue;
        report("handler-no-iret", {f.entry.handler.segment, f.entry.handler.offset},
               handler_name(f) + " left its interrupt frame without IRET (a RET or RETF?): the flags, and "
               "with RET the return segment too, stay on the interrupted code's stack, and IF stays clear.");
        // Interrupts left off from here on are this mistake's doing, not one of their own.
        if (!board_.cpu().interrupts_enabled()) off_excused_ = true;
    }
}

void Checks::interrupt_entered(const InterruptEntry& e) {
    // The interrupted code's own stack, before the frame was pushed.
    frames_left(e.ss, static_cast<std::uint16_t>(e.sp + 6));
    if (frames_.size() >= MAX_FRAMES) frames_.erase(frames_.begin());
    Frame f;
    f.entry = e;
    read_registers(f.regs);
    frames_.push_back(f);
    if (e.irq >= 0 && e.irq < IRQS) {
        Raise& r = last_raise_[e.irq];
        r.delivered = true;
        r.delivered_when = e.when;
        r.interrupted = e.from;
        r.handler = e.handler;
        r.vector = e.vector;
        // A source the program turned on, whose vector it never set: its requests go to
        // whatever was there before.
        if (enabled_by_program_[e.irq] && !program_set_[e.vector] &&
            board_.vector(e.vector) == board_.nuvek_vector(e.vector)) {
            report("vector-not-set", enabled_at_[e.irq],
                   line_text(e.irq) + " was enabled here, but vector " + hex2(e.vector) +
                       " still points at NUVEK's own handler, not at one of the program's: set the vector "
                       "(INT 21h function 25h) before enabling the source, or its requests go to code the "
                       "program did not write.",
                   "irq" + std::to_string(e.irq));
        }
    }
}

void Checks::frame_ended(const Frame& f, Place at) {
    if (f.entry.irq < 0 || !program_handler(f)) return;
    const Pic8259& pic = board_.pic();
    const int irq = f.entry.irq;
    // A slave's interrupt is in service at both controllers: the master's cascade input, the
    // slave's own level.
    const int master_level = irq >= 8 ? wiring_.cascade_irq : irq;
    if (irq >= 8) {
        const Pic8259& slave = board_.slave_pic();
        if (!f.slave_eoi && !slave.auto_eoi() && (slave.isr() & (1u << level_of(irq)))) {
            report("eoi-slave-missing", at,
                   handler_name(f) + " returns with " + irq_text(irq) + " still in service at the slave controller: " +
                       (f.eoi ? "its EOI went to the master only, " : "no EOI was written to it, ") +
                       "so the slave blocks " + irq_text(irq) + " and its lower priorities until one comes (" +
                       eoi_text(1) + " before " + eoi_text(0) + ").");
        }
    }
    if (!f.eoi && !f.wrong_controller && !pic.auto_eoi() && (pic.isr() & (1u << master_level))) {
        if (irq >= 8) {
            report("eoi-missing", at,
                   handler_name(f) + " returns with the master controller's IR" + std::to_string(master_level) +
                       ", the slave's cascade, still in service: " +
                       (f.slave_eoi ? "its EOI went to the slave only" : "no EOI was written to the master") +
                       ", so the master blocks every request from the slave and its own lower priorities until an EOI (" +
                       eoi_text(0) + ") comes after the slave's.");
        } else {
            report("eoi-missing", at,
                   handler_name(f) + " returns with " + irq_text(irq) +
                       " still in service and no EOI written for it: the controller now blocks " + irq_text(irq) +
                       " and every lower priority until an EOI (" + eoi_text(0) + ") comes.");
        }
    }
    std::uint32_t now[SAVED];
    read_registers(now);
    std::string changed;
    for (unsigned i = 0; i < SAVED; ++i)
        if (now[i] != f.regs[i]) changed += std::string(changed.empty() ? "" : ", ") + SAVED_NAMES[i];
    if (!changed.empty()) {
        report("handler-clobbers", at,
               handler_name(f) + " returns with " + changed +
                   " changed from what the interrupted code had: that code goes on with a value it never "
                   "put there (save and restore every register the handler uses).");
    }
}

void Checks::interrupt_returning(Place at) {
    const Cpu& cpu = board_.cpu();
    const std::uint16_t ss = cpu.reg16(Reg::SS), sp = cpu.reg16(Reg::SP);
    // Frames this stack has already left (the handler's IRET comes through one further out).
    while (!frames_.empty() && frames_.back().entry.ss == ss && frames_.back().entry.sp < sp) {
        const Frame f = frames_.back();
        frames_.pop_back();
        if (!program_handler(f) || !program_code(at)) continue;
        const unsigned bytes = static_cast<unsigned>(sp - f.entry.sp);
        if (bytes <= 32) {
            report("handler-stack", at,
                   "this IRET finds the stack " + std::to_string(bytes) + " bytes above where " + handler_name(f) +
                       " began: the handler popped more than it pushed, so IRET returns through the wrong "
                       "words.");
        }
    }
    if (frames_.empty() || frames_.back().entry.ss != ss) return;
    Frame& top = frames_.back();
    if (top.entry.sp == sp) {
        const Frame f = top;
        frames_.pop_back();
        frame_ended(f, at);
        return;
    }
    // Below the frame: an IRET of something the handler called (an old handler it chained to
    // with PUSHF and a far CALL), or the handler's own with words it pushed still on top.
    const unsigned extra = static_cast<unsigned>(top.entry.sp - sp);
    if (extra > 32 || !program_handler(top) || !program_code(at)) return;
    // The words IRET is about to pop, and the bytes before where they lead: a program's stack
    // and return address can lie anywhere, past the board's memory too.
    const auto byte = [&cpu](std::uint32_t linear) -> int { return linear < Cpu::MEMORY_SIZE ? cpu.read8(linear) : -1; };
    const auto word = [&byte](std::uint32_t linear) -> int {
        const int lo = byte(linear), hi = byte(linear + 1);
        return lo < 0 || hi < 0 ? -1 : lo | (hi << 8);
    };
    const int ret_ip = word(real_linear(ss, sp)), ret_cs = word(real_linear(ss, sp, 2));
    if (ret_ip < 0 || ret_cs < 0) return;
    const std::uint32_t ret = real_linear(static_cast<std::uint16_t>(ret_cs), static_cast<std::uint16_t>(ret_ip));
    // A far CALL: 9A ptr16:16, or FF /3 with a ModRM and up to two displacement bytes.
    bool after_far_call = ret >= 5 && byte(ret - 5) == 0x9A;
    for (std::uint32_t len = 2; len <= 4 && !after_far_call; ++len)
        after_far_call = ret >= len && byte(ret - len) == 0xFF && byte(ret - len + 1) >= 0 &&
                         ((byte(ret - len + 1) >> 3) & 7) == 3;
    if (after_far_call) return;
    const Frame f = top;
    frames_.pop_back();
    report("handler-stack", at,
           "this IRET finds " + std::to_string(extra) + " bytes more on the stack than when " + handler_name(f) +
               " began: the handler pushed more than it popped, so IRET takes them for the return address.");
}

void Checks::eoi_written(Place at, bool specific, int level, std::uint8_t isr, bool slave) {
    // An EOI to the slave inside the handler of a master's own interrupt, with no slave's
    // interrupt under way: it was meant for the master.
    if (slave && program_code(at)) {
        Frame* master_frame = nullptr;
        bool slave_frame = false;
        for (auto it = frames_.rbegin(); it != frames_.rend(); ++it) {
            if (it->entry.irq >= 8) slave_frame = true;
            if (it->entry.irq >= 0 && it->entry.irq < 8 && !master_frame) master_frame = &*it;
        }
        if (master_frame && !slave_frame && program_handler(*master_frame)) {
            master_frame->wrong_controller = true;
            const int irq = master_frame->entry.irq;
            report("eoi-wrong-controller", at,
                   "an EOI is written to " + controller_text(1) + " inside " + handler_name(*master_frame) + ", whose "
                   "request came to the master alone: the master keeps " + irq_text(irq) + " in service and blocks it "
                   "and every lower priority (write the EOI to the master: " + eoi_text(0) + ").");
            return;
        }
    }
    // The frame the EOI is for: the innermost hardware one of that level at this controller
    // (a slave's interrupt is its master's IR2), or else the innermost hardware one that goes
    // through it (which wrote an EOI, if a wrong one: that is its report).
    Frame* inner = nullptr;
    for (auto it = frames_.rbegin(); it != frames_.rend(); ++it) {
        const int irq = it->entry.irq;
        if (irq < 0 || (slave && irq < 8)) continue;
        const int here = slave ? irq - 8 : irq >= 8 ? 2 : irq;
        if (!inner) inner = &*it;
        if (here == level) {
            inner = &*it;
            break;
        }
    }
    if (inner) (slave ? inner->slave_eoi : inner->eoi) = true;
    if (!program_code(at)) return;
    const int first = slave ? 8 : 0;   // the IRQ number of the controller's IR0
    if (isr == 0) {
        report("eoi-nothing", at,
               std::string("an EOI is written") + (slave ? " to the slave controller" : "") +
                   " while no interrupt is in service there: an extra EOI, which would end the service "
               "of the next request too early, or one for a request the controller never put in service.");
    } else if (specific && !(isr & (1u << level))) {
        std::string in_service;
        for (int i = 0; i < 8; ++i)
            if (isr & (1u << i)) in_service += std::string(in_service.empty() ? "" : ", ") + irq_text(first + i);
        report("eoi-wrong-level", at,
               "a specific EOI for " + irq_text(first + level) + ", which is not in service (" + in_service +
                   " is): the level that is in service stays so, and blocks its own and lower priorities.");
    }
}

void Checks::uart_slip(Place at, UartSlip slip, std::uint16_t base) {
    const int n = serial_at(base);
    // "SIO1's RBR (port 02F8h)"
    const std::string unit = n >= 0 ? std::string(wiring_.serial_ports[n].name) + "'s " : "";
    const std::string port = hex4(base) + "h";
    switch (slip) {
    case UartSlip::ReadEmpty:
        if (!program_code(at)) return;
        if (n >= 0) {
            // Setting a unit up, a program empties its receive buffer with one read, whatever
            // is in it: an instruction's first empty read before any byte has come since the
            // unit was set up is that. Read again by the same instruction, or once bytes come,
            // RBR is being read without LSR's DR.
            Receiver& r = receivers_[n];
            const bool again = r.read_empty.count(at) != 0;
            if (!again) {
                if (r.read_empty.size() >= MAX_EMPTY_PLACES) r.read_empty.erase(r.read_empty.begin());
                r.read_empty.insert(at);
                if (!r.arrived) return;
            }
        }
        report("rbr-empty-read", at,
               unit + "RBR (port " + port + ") is read while LSR says no byte is ready (DR clear): the program "
               "takes the last byte again, or a byte that never came (test LSR bit 0 first).");
        break;
    case UartSlip::WriteFull:
        if (!program_code(at)) return;
        report("thr-overwrite", at,
               "a byte is written to " + unit + "THR (port " + port + ") while LSR's THRE is clear: the byte waiting "
               "there is lost before it went out (wait for LSR bit 5 first).");
        break;
    case UartSlip::Overrun: {
        if (n < 0) return;
        const int irq = wiring_.serial_ports[n].irq;
        // Polling loses bytes typed faster than its loop comes round, as it is meant to show.
        // With interrupts off the byte was only served late (a slow board, a long CLI, which
        // interrupts-off names); with them on, its request was held in the chain (no EOI, a
        // mask, a handler that never read RBR) and the receiver was left unserved.
        if (!(board_.uart(static_cast<unsigned>(n)).ier() & Uart16450::IER_RDA) || !board_.cpu().interrupts_enabled())
            return;
        // Nor when the byte before is about to be served: its request is on its way to the CPU,
        // or its handler is running.
        if (board_.pic().interrupt_pending() && (controller(controller_of(irq)).irr() & (1u << level_of(irq)))) return;
        for (const Frame& f : frames_)
            if (f.entry.irq == irq) return;
        report("overrun", at,
               "a byte arrived at " + std::string(wiring_.serial_ports[n].name) + " (port " + port + ") while the one "
               "before it was still in RBR, with interrupts on: that byte is lost (LSR's OE), as the receive "
               "interrupt was held somewhere on its way (why irq " + std::to_string(irq) + " shows where).",
               "port" + port);
        break;
    }
    }
}

void Checks::uart_received(std::uint16_t base) {
    const int n = serial_at(base);
    if (n >= 0) receivers_[n].arrived = true;
}

void Checks::port_written(Place at, std::uint16_t port, std::uint8_t value) {
    const bool program = program_code(at);
    for (int c = 0; c < 2; ++c) {
        const InterruptControllerRow& row = controller_row(c);
        const int offset = port >= row.base && port < row.base + 2           ? port - row.base
                           : port >= row.expanded && port < row.expanded + 2 ? port - row.expanded
                                                                             : -1;
        if (offset < 0) continue;
        if (offset == 0 && (value & Pic8259::ICW1_INIT) && program) {
            pic_initialised_by_program_[c] = true;
            pic_initialised_at_[c] = at;
        }
        const std::uint8_t imr = controller(c).imr();
        const std::uint8_t unmasked = static_cast<std::uint8_t>(imr_seen_[c] & ~imr);
        imr_seen_[c] = imr;
        if (!program) continue;
        for (int i = 0; i < 8; ++i) {
            if (!(unmasked & (1u << i))) continue;
            if (c == 0 && i == wiring_.cascade_irq) {
                // The slave's way through: its lines that the slave lets through are on now.
                for (int k = 0; k < 8; ++k)
                    if (!(imr_seen_[1] & (1u << k))) {
                        enabled_by_program_[8 + k] = true;
                        enabled_at_[8 + k] = at;
                    }
                continue;
            }
            enabled_by_program_[c * 8 + i] = true;
            enabled_at_[c * 8 + i] = at;
        }
    }
    for (std::size_t n = 0; n < wiring_.serial_ports.size(); ++n) {
        const SerialPortRow& row = wiring_.serial_ports[n];
        const int offset = port >= row.base && port < row.base + 8                     ? port - row.base
                           : port >= row.expanded_base && port < row.expanded_base + 8 ? port - row.expanded_base
                                                                                       : -1;
        if (offset < 0) continue;
        const Uart16450& uart = board_.uart(static_cast<unsigned>(n));
        if (offset == Uart16450::IER || offset == Uart16450::LCR) {
            const std::uint8_t ier = uart.ier();
            if (program && (ier & ~ier_seen_[n] & Uart16450::IER_MASK)) {
                enabled_by_program_[row.irq] = true;
                enabled_at_[row.irq] = at;
            }
            ier_seen_[n] = ier;
        }
        // Setting the unit up (its format, its modem lines or its rate) begins afresh what its
        // receiver has been through. IER is not: a handler turns its THR-empty interrupt on and
        // off as it has bytes to send.
        const bool divisor = (offset == Uart16450::DLL || offset == Uart16450::DLM) && (uart.lcr() & Uart16450::LCR_DLAB);
        const bool set_up = offset == Uart16450::LCR || offset == Uart16450::MCR || divisor;
        if (program && set_up) receivers_[n] = Receiver{};
    }
}

void Checks::dos_called(Place at, std::uint8_t function) {
    note_masks_and_enables();
    if (!program_code(at)) return;
    last_dos_ = at;
    const Frame* hw = hardware_frame();
    if (!hw) return;
    report("dos-in-handler", at,
           "INT 21h function " + hex2(function) + " is called inside the handler of " + irq_text(hw->entry.irq) +
               ": DOS is not re-entrant, and the code this interrupt stopped may itself be inside DOS.");
}

void Checks::vector_set(Place at, std::uint8_t vector, FarPtr) {
    if (!program_code(at)) return;
    program_set_[vector] = true;
    set_at_[vector] = at;
}

void Checks::irq_level(int irq, bool level) {
    if (irq < 0 || irq >= IRQS) return;
    Raise& r = last_raise_[irq];
    if (level) {
        r = Raise{};
        r.raised = true;
        r.when = board_.now();
    } else if (r.raised && !r.lowered) {
        r.lowered = true;
        r.lowered_when = board_.now();
    }
}

void Checks::between_slices() {
    // NUVEK sets the mask and IER itself (at boot, from its services): what the program
    // enables is measured from what they are now.
    note_masks_and_enables();
    const Cpu& cpu = board_.cpu();
    const bool if_set = cpu.interrupts_enabled();
    const Place here{cpu.cs(), cpu.ip()};
    if (if_seen_ && !if_set && if_clear_known_ == false) {
        if_clear_known_ = true;
        if_cleared_when_ = board_.now();
        if_cleared_at_ = here;
    }
    if (if_set) if_clear_known_ = false;
    if (!if_seen_ && !if_set) {
        if_clear_known_ = true;
        if_cleared_when_ = board_.now();
        if_cleared_at_ = here;
    }
    if_seen_ = true;

    frames_left(cpu.reg16(Reg::SS), cpu.reg16(Reg::SP));

    if (if_set) off_excused_ = false;
    const bool waiting = !if_set && !off_excused_ && board_.pic().interrupt_pending() &&
                         board_.state() == RunState::Running;
    if (!waiting) {
        off_waiting_ = off_reported_ = false;
        return;
    }
    if (!off_waiting_) {
        off_waiting_ = true;
        off_since_ = board_.now();
        off_at_ = here;
        return;
    }
    if (off_reported_ || board_.now() - off_since_ <= off_limit_ || !program_code(off_at_)) return;
    off_reported_ = true;
    const double ms = board_.time().to_seconds(board_.now() - off_since_) * 1000.0;
    char b[32];
    std::snprintf(b, sizeof b, "%.1f ms", ms);
    report("interrupts-off", off_at_,
           std::string("interrupts have been off (IF clear) for ") + b + " while a request waits at the controller: "
           "it is served late or its bytes are lost; keep CLI stretches short and return from handlers quickly.");
}

void Checks::program_ended(Place at) {
    const Place exit_at = program_code(last_dos_) ? last_dos_ : at;
    for (unsigned n = 0; n < 256; ++n) {
        // DOS puts back the terminate address and the Ctrl-Break and critical-error handlers
        // from the PSP when a program ends: setting them without restoring them is how DOS
        // programs are meant to use them.
        if (n >= 0x22 && n <= 0x24) continue;
        const FarPtr v = board_.vector(static_cast<std::uint8_t>(n));
        if (v == board_.nuvek_vector(static_cast<std::uint8_t>(n)) || !in_program_memory(linear_of(v))) continue;
        report("vector-not-restored", program_set_[n] ? set_at_[n] : exit_at,
               "the program ended with vector " + hex2(n) + " still pointing at " + far_text(v) +
                   ", into memory it no longer owns: the next interrupt through it runs whatever is loaded "
                   "there next (put the old vector back before exiting).",
               "vector" + hex2(n));
    }
    frames_.clear();
}

void Checks::restarted() {
    frames_.clear();
    for (auto& b : program_set_) b = false;
    for (auto& b : enabled_by_program_) b = false;
    for (auto& r : receivers_) r = Receiver{};
    note_masks_and_enables();
    for (auto& b : pic_initialised_by_program_) b = false;
    off_waiting_ = off_reported_ = off_excused_ = false;
}

std::string Checks::vector_owner(std::uint8_t vector) const {
    const FarPtr v = board_.vector(vector);
    if (v == board_.nuvek_vector(vector)) return "NUVEK's own handler";
    if (in_program_memory(linear_of(v))) {
        const std::string name = where({v.segment, v.offset});
        return "the program's code" + (name.empty() ? "" : " " + name);
    }
    return "memory that holds neither NUVEK nor the program";
}

// The device on input `irq`, and whether its request line is high.
void Checks::why_device(int irq, std::string& s, const std::function<void(const std::string&)>& stops,
                        bool& line_high) const {
    const int n = serial_on(irq);
    if (n >= 0) {
        const SerialPortRow& row = wiring_.serial_ports[n];
        const Uart16450& uart = board_.uart(static_cast<unsigned>(n));
        const std::uint8_t ier = uart.ier(), lsr = uart.lsr();
        const bool byte = (lsr & Uart16450::LSR_DR) != 0;
        s += std::string("  device: the serial unit ") + row.name + " (port " + hex4(row.base) + "h); " +
             (byte ? "a received byte waits in RBR (LSR DR 1)" : "no received byte (LSR DR 0)") + ", THR " +
             ((lsr & Uart16450::LSR_THRE) ? "empty" : "full") + "; IER " + hex2(ier) + ": received data (bit 0) " +
             ((ier & Uart16450::IER_RDA) ? "on" : "off") + ", THR empty (bit 1) " +
             ((ier & Uart16450::IER_THRE) ? "on" : "off") + "\n";
        line_high = uart.irq_level();
        if (!line_high) {
            if (!(ier & Uart16450::IER_MASK)) stops("the serial unit's interrupts are all off (IER 00h)");
            else if (!byte && (ier & Uart16450::IER_RDA) && !(ier & Uart16450::IER_THRE)) stops("no byte has been received, so the serial unit does not ask");
            else stops("the serial unit has nothing to ask for that IER enables");
        }
        return;
    }
    for (std::size_t t = 0; t < wiring_.timers.size(); ++t)
        for (int k = 0; k < 3; ++k) {
            if (wiring_.timers[t].irq[k] != irq || t != 0) continue;
            const Pit8254& timer = board_.timer_unit();
            const Pit8254::CounterView v = timer.counter(k);
            s += "  device: the timer, counter " + std::to_string(k) + " (TMROUT" + std::to_string(k) + "), mode " +
                 std::to_string(v.mode);
            line_high = last_raise_[irq].raised && !last_raise_[irq].lowered;
            if (!v.counting) {
                s += ", no count loaded\n";
                if (!line_high) stops("the timer's counter " + std::to_string(k) + " is not counting (no count written since its control word)");
                return;
            }
            // Modes 2 and 3 repeat; the others make one edge a count.
            const double pulses = v.count != 0 ? v.count : v.bcd ? 10000.0 : 65536.0;
            const double seconds = pulses / static_cast<double>(timer.clock_hz());
            s += std::string(v.mode == 2 || v.mode == 3 ? ", a rising edge every " : ", once, after ") +
                 seconds_text(seconds) + " (count " + std::to_string(static_cast<unsigned>(pulses)) + " of a " +
                 std::to_string(timer.clock_hz()) + " Hz clock)" + (k == 0 ? ": the tick" : "") + "\n";
            return;
        }
    if (irq == wiring_.cascade_irq) {
        const Pic8259& slave = board_.slave_pic();
        s += "  device: the slave controller, whose requests (IRQ8-IRQ15) come to the master this way\n";
        line_high = slave.interrupt_pending();
        if (!line_high) stops("the slave controller has no request to pass on");
        return;
    }
    s += "  device: nothing on this board drives " + irq_text(irq) + "\n";
    stops("no device is wired to " + irq_text(irq));
}

// Controller `c`'s view of its input `level`: who set it up, its mask, request and service.
void Checks::why_controller(int c, int level, std::string& s, const std::function<void(const std::string&)>& stops) const {
    const Pic8259& pic = controller(c);
    const bool cascade = c == 0 && level == wiring_.cascade_irq;
    // Said of the line as the other reports say it: "IRQ10", or the master's cascade input.
    const std::string what = cascade ? "the master's IR" + std::to_string(level) + ", the slave's way through,"
                                     : irq_text(c * 8 + level);
    const std::string at = c == 1 ? " at the slave controller" : cascade ? " at the master" : "";
    std::string title = c == 1 ? "slave controller" : cascade ? "master controller, at its IR" + std::to_string(level) : "controller";
    if (pic.initialising()) {
        s += "  " + title + ": in the middle of its initialisation (ICW1 written, the other words not yet)\n";
        stops(std::string(c == 1 ? "the slave controller" : "the controller") +
              " is being initialised and delivers nothing until its last ICW");
    } else if (pic_initialised_by_program_[c]) {
        s += "  " + title + ": initialised by the program at " + hex4(pic_initialised_at_[c].cs) + ":" +
             hex4(pic_initialised_at_[c].ip) + ", vector base " + hex2(pic.vector_base()) + "\n";
    } else {
        s += "  " + title + ": initialised by NUVEK at boot, vector base " + hex2(pic.vector_base()) + "\n";
    }
    const std::uint8_t bit = static_cast<std::uint8_t>(1u << level);
    const bool masked = (pic.imr() & bit) != 0, requested = (pic.irr() & bit) != 0, serving = (pic.isr() & bit) != 0;
    int higher = -1;
    for (int i = 0; i < level; ++i)
        if (pic.isr() & (1u << i)) { higher = i; break; }
    const std::string higher_text = higher < 0 ? "none" : c == 0 ? line_text(higher) : irq_text(8 + higher);
    const std::string b = std::to_string(level);
    s += "    IMR bit " + b + ": " + (masked ? "1, masked" : "0, not masked") + "\n";
    s += "    IRR bit " + b + ": " + (requested ? "1, requested" : "0, no request latched") + "\n";
    s += "    ISR bit " + b + ": " + (serving ? (cascade ? "1, in service (a slave's interrupt is under way, or ended without the master's EOI)" : "1, in service (its handler runs, or never wrote an EOI)") : "0, not in service") + "\n";
    s += "    higher priority in service: " + higher_text + "\n";
    if (masked) stops(what + " is masked" + (at.empty() ? " in the controller" : at) + " (IMR bit " + b + " set)");
    if (serving)
        stops(what + " is still in service" + at +
              (cascade ? ": a slave's interrupt ended with no EOI to the master" : ": no EOI was written since it was last taken"));
    if (higher >= 0) stops(higher_text + ", of higher priority, is still in service" + at + " (no EOI for it yet)");
    if (!requested)
        stops("no request is latched" + (at.empty() ? std::string(" in the controller") : at) +
              " (the line has not risen since it was last taken)");
}

std::string Checks::why_irq(int irq) const {
    if (irq < 0 || irq >= IRQS)
        return "why irq: the controllers have IRQ0 to IRQ15; there is no IRQ" + std::to_string(irq) + "\n";
    const Cpu& cpu = board_.cpu();
    std::string s = irq_text(irq) + ", at this instant (" + seconds_text(board_.time().to_seconds(board_.now())) + "):\n";
    std::string stop;
    const std::function<void(const std::string&)> stops = [&stop](const std::string& why) {
        if (stop.empty()) stop = why;
    };
    bool line_high = false;
    why_device(irq, s, stops, line_high);
    s += std::string("  request line: ") + (line_high ? "high" : "low") + "\n";
    // A slave's line goes through the slave, then the master's cascade input.
    const int c = controller_of(irq);
    why_controller(c, level_of(irq), s, stops);
    if (c == 1) why_controller(0, wiring_.cascade_irq, s, stops);
    const bool if_set = cpu.interrupts_enabled();
    s += std::string("  CPU: IF ") + (if_set ? "set, interrupts on" : "clear, interrupts off");
    if (!if_set && if_clear_known_)
        s += "; seen clear since " + seconds_text(board_.time().to_seconds(if_cleared_when_)) + ", first at " +
             hex4(if_cleared_at_.cs) + ":" + hex4(if_cleared_at_.ip) +
             (where(if_cleared_at_).empty() ? "" : " (" + where(if_cleared_at_) + ")");
    s += "\n";
    if (!if_set) stops("the CPU has interrupts off (IF clear)");
    const std::uint8_t vector = static_cast<std::uint8_t>(controller(c).vector_base() + level_of(irq));
    const FarPtr v = board_.vector(vector);
    s += "  vector " + hex2(vector) + " -> " + far_text(v) + ", " + vector_owner(vector) + "\n";
    if (stop.empty()) s += "  so: nothing holds it; it is taken at the next instruction boundary\n";
    else s += "  so: it stops here: " + stop + "\n";
    return s;
}

std::string Checks::why_irq_last(int irq) const {
    if (irq < 0 || irq >= IRQS)
        return "why irq: the controllers have IRQ0 to IRQ15; there is no IRQ" + std::to_string(irq) + "\n";
    const Raise& r = last_raise_[irq];
    if (!r.raised) return irq_text(irq) + " has not been raised since the checks began watching\n" + why_irq(irq);
    std::string s = irq_text(irq) + " was last raised at " + seconds_text(board_.time().to_seconds(r.when)) + "\n";
    if (r.delivered) {
        const std::string name = where({r.handler.segment, r.handler.offset});
        s += "  delivered at " + seconds_text(board_.time().to_seconds(r.delivered_when)) + " through vector " + hex2(r.vector) +
             " to " + far_text(r.handler) + (name.empty() ? "" : " (" + name + ")") + ", interrupting " +
             hex4(r.interrupted.cs) + ":" + hex4(r.interrupted.ip) +
             (where(r.interrupted).empty() ? "" : " (" + where(r.interrupted) + ")") + "\n";
        return s;
    }
    if (r.lowered)
        s += "  the line fell again at " + seconds_text(board_.time().to_seconds(r.lowered_when)) +
             " before the CPU took it\n";
    s += "  not delivered yet; held where the chain stops now:\n" + why_irq(irq);
    return s;
}

}  // namespace exboard
