/*
 * Watches a board as its program runs, reports mistakes in interrupt and serial handling, and
 * explains on request why an interrupt is not arriving. Each interrupt entry pushes a frame with
 * the registers of that moment; EOIs mark the frame they belong to, and the IRET that ends it is
 * judged against it. Port writes, DOS calls and slice boundaries keep a picture of what the
 * program itself enabled. Every finding goes through report(), which drops disabled checks and
 * repeats before telling the listeners. why_irq() follows a request from device to controller, CPU
 * and vector.
 */
#include "checks/checks.h"

#include <cstdio>
#include <stdexcept>

#include "board/symbols.h"
#include "devices/interrupt_controllers.h"
#include "devices/pic8259.h"
#include "devices/uart16450.h"
#include "machine/cpu.h"
#include "machine/far_ptr.h"
#include "machine/reg.h"
#include "nuvek/nuvek.h"

namespace exboard {

namespace {

// The board's wiring, as the program sees it.
constexpr std::uint16_t PIC_COMMAND = 0x20, PIC_DATA = 0x21, UART_BASE = 0x3F8;
constexpr int UART_IRQ = 4, TICK_IRQ = 0;
// How long interrupts may stay off while a request waits: 10 ms, some ten bytes at 9600 bit/s.
constexpr double DEFAULT_OFF_SECONDS = 0.010;

// The order matters: read_registers() reads the first seven as 32-bit registers and the rest as
// 16-bit segment registers, and SAVED_NAMES runs parallel to this table. SS and ESP are not in it;
// the stack is judged in interrupt_returning().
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
std::string far_text(FarPtr p) { return hex4(p.segment) + ":" + hex4(p.offset); }
std::string irq_text(int irq) { return "IRQ" + std::to_string(irq); }
std::string seconds_text(double s) {
    char b[32];
    std::snprintf(b, sizeof b, "%.6f s", s);
    return b;
}
std::uint32_t linear_of(FarPtr p) { return p.linear(); }
// The range takes in the PSP's first byte and ends just before the top segment.
bool in_program_memory(std::uint32_t linear) {
    return linear >= segment_base(Nuvek::PSP_SEGMENT) && linear < segment_base(Nuvek::MEMORY_TOP_SEGMENT);
}

}  // namespace

// The names here are those that report() is called with, and disable() refuses any other, so a new
// check needs a row here. The list is a function static, so the reference returned stays valid.
const std::vector<Checks::Info>& Checks::catalogue() {
    static const std::vector<Info> all = {
        {"eoi-missing", "a hardware interrupt's handler returns while its request is still in service, with no EOI"},
        {"handler-clobbers", "a hardware interrupt's handler changes a register of the code it interrupted"},
        {"handler-stack", "a handler's stack is not where it was at entry when it reaches IRET"},
        {"handler-no-iret", "a handler leaves its interrupt frame without IRET (RET or RETF)"},
        {"eoi-nothing", "an EOI while no interrupt is in service"},
        {"eoi-slave-missing", "a slave controller's interrupt ended with an EOI to the master only"},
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
    // The comma goes in only when both parts are there: "(isr+0x1a, sio.cpp:42)", but "(isr+0x1a)"
    // without a source line.
    if (!symbol.empty() || !source.empty())
        s += " (" + symbol + (symbol.empty() || source.empty() ? "" : ", ") + source + ")";
    return s + ", " + seconds_text(seconds) + ": " + sentence;
}

// The limit is turned from seconds into the board's time: with cpu_ips at 1000000, 0.010 s becomes
// 10000. The mask and IER are noted before the watcher is added, so that what was enabled earlier
// is not put down to the program.
Checks::Checks(Board& board)
    : board_(board), off_limit_(static_cast<vtime>(DEFAULT_OFF_SECONDS * static_cast<double>(board.time().cpu_ips))) {
    imr_seen_ = board_.pic().imr();
    ier_seen_ = board_.uart().ier();
    board_.add_watcher(this);
}

// The board is used here, so it must outlive this object.
Checks::~Checks() { board_.remove_watcher(this); }

// Searches the reports that were kept; those made after MAX_KEPT was reached are counted but can't
// be returned here.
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

// Symbols are offsets in the program's segment, so an address is looked up only when CS is that
// segment. Program code running under another CS gets an empty name.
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

// A finding is made once for each id, which is the check's name with the place or, if given, the
// key. Without a key the id reads like "eoi-missing@0100:0234"; with one, "vector-not-set@irq4"
// joins all places that concern IRQ4. A disabled check returns before its id is noted, so it is
// not counted either.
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
    // Counting and telling the listeners go on after the list is full; only the keeping stops.
    ++count_;
    ++counts_[r.name];
    if (reports_.size() < MAX_KEPT) reports_.push_back(r);
    for (auto& l : listeners_) l(r);
}

// Wider than program_handler(): any segment but NUVEK's counts here, while a handler must also lie
// in the program's memory.
bool Checks::program_code(Place at) const { return at.cs != Nuvek::SEGMENT; }

bool Checks::program_handler(const Frame& f) const {
    return f.entry.handler.segment != Nuvek::SEGMENT && in_program_memory(linear_of(f.entry.handler));
}

// Searches from the innermost frame outwards and passes over software interrupts, whose irq is -1.
// So a DOS call made from an INT handler that a hardware handler invoked is still found to be
// inside the hardware one. The pointer leads into frames_ and must not be kept across a change to
// it.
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

// Segment registers are widened to 32 bits, so that two readings can be compared as whole arrays.
void Checks::read_registers(std::uint32_t* out) const {
    const Cpu& cpu = board_.cpu();
    for (unsigned i = 0; i < SAVED; ++i)
        out[i] = i < 7 ? cpu.reg32(SAVED_REGS[i]) : cpu.reg16(SAVED_REGS[i]);
}

// Frames that code running on `ss` with `sp` above them has left, with no IRET: their
// handlers returned another way.
void Checks::frames_left(std::uint16_t ss, std::uint16_t sp) {
    // Only frames on the same stack segment can be compared, and the loop stops at the first one
    // not yet left. With a frame at SP 0FF0h, a RETF takes 4 bytes and leaves SP at 0FF4h: the
    // frame has been passed, though an IRET would have taken 6.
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

// Clears out frames already left, then records the new one. An interrupt pushes FLAGS, CS and IP,
// 6 bytes, so with e.sp at 0FFAh the interrupted code's SP was 1000h; the cast lets the sum wrap
// at 64 KiB as SP does.
void Checks::interrupt_entered(const InterruptEntry& e) {
    // The interrupted code's own stack, before the frame was pushed.
    frames_left(e.ss, static_cast<std::uint16_t>(e.sp + 6));
    // The oldest frame goes first, so code that enters handlers and does not come back can't make
    // the list grow without end.
    if (frames_.size() >= MAX_FRAMES) frames_.erase(frames_.begin());
    Frame f;
    f.entry = e;
    read_registers(f.regs);
    frames_.push_back(f);
    // Software interrupts and exceptions carry irq -1 and have no entry in last_raise_.
    if (e.irq >= 0 && e.irq < 16) {
        Raise& r = last_raise_[e.irq];
        r.delivered = true;
        r.delivered_when = e.when;
        r.interrupted = e.from;
        r.handler = e.handler;
        r.vector = e.vector;
        // A source the program turned on, whose vector it never set: its requests go to
        // whatever was there before.
        if (e.irq < 8 && enabled_by_program_[e.irq] && !program_set_[e.vector] &&
            board_.vector(e.vector) == board_.nuvek_vector(e.vector)) {
            // The place reported is where the source was enabled, as that is where the program has
            // to change, and the key makes it one report for each IRQ.
            report("vector-not-set", enabled_at_[e.irq],
                   irq_text(e.irq) + " was enabled here, but vector " + hex2(e.vector) +
                       " still points at NUVEK's own handler, not at one of the program's: set the vector "
                       "(INT 21h function 25h) before enabling the source, or its requests go to code the "
                       "program did not write.",
                   "irq" + std::to_string(e.irq));
        }
    }
}

// Judges a handler whose IRET is about to run with the stack where it should be. The frame has
// been taken off the list, but the registers are still the handler's. Software interrupts are left
// out, since they may well return values in registers.
void Checks::frame_ended(const Frame& f, Place at) {
    if (f.entry.irq < 0 || !program_handler(f)) return;
    const Pic8259& pic = board_.pic();
    const int irq = f.entry.irq;
    // A slave's interrupt is in service at both controllers: the master's IR2, the slave's own.
    const int master_level = irq >= 8 ? 2 : irq;
    if (irq >= 8) {
        const Pic8259& slave = board_.slave_pic();
        // Both the frame's mark and the ISR bit are looked at. A handler that wrote an EOI for the
        // wrong level has its mark set, and eoi_written() has reported that already. IRQ11 is bit
        // 3 at the slave and, by master_level, bit 2 at the master.
        if (!f.slave_eoi && !slave.auto_eoi() && (slave.isr() & (1u << (irq - 8)))) {
            report("eoi-slave-missing", at,
                   handler_name(f) + " returns with " + irq_text(irq) + " still in service at the slave controller: " +
                       (f.eoi ? "its EOI went to the master only, " : "no EOI was written to it, ") +
                       "so the slave blocks " + irq_text(irq) + " and its lower priorities until one comes "
                       "(out 0A0h, 20h before out 20h, 20h).");
        }
    }
    // A controller in automatic EOI mode ends the service by itself, so no EOI is expected there.
    if (!f.eoi && !pic.auto_eoi() && (pic.isr() & (1u << master_level))) {
        report("eoi-missing", at,
               handler_name(f) + " returns with " + irq_text(irq) +
                   " still in service and no EOI written for it: the controller now blocks " + irq_text(irq) +
                   " and every lower priority until an EOI (out 20h, 20h) comes.");
    }
    // FLAGS are not compared, because the IRET itself brings them back from the stack.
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

// Compares SP at an IRET with SP at the handler's entry. Higher means that the handler popped too
// much, and equal is a proper end, passed to frame_ended(). Lower is either words left on the
// stack or the IRET of an older handler that this one called, which the bytes before the return
// address tell apart.
void Checks::interrupt_returning(Place at) {
    const Cpu& cpu = board_.cpu();
    const std::uint16_t ss = cpu.reg16(Reg::SS), sp = cpu.reg16(Reg::SP);
    // Frames this stack has already left (the handler's IRET comes through one further out).
    while (!frames_.empty() && frames_.back().entry.ss == ss && frames_.back().entry.sp < sp) {
        const Frame f = frames_.back();
        frames_.pop_back();
        // Nothing is said of NUVEK's handlers, nor when the IRET itself is in NUVEK's code; the
        // frame is gone from the list either way.
        if (!program_handler(f) || !program_code(at)) continue;
        const unsigned bytes = static_cast<unsigned>(sp - f.entry.sp);
        // With the frame at 0FF0h and the IRET at 0FF4h the report says 4 bytes. A distance beyond
        // 32 bytes is not taken for miscounted pops, and the frame is dropped without a report.
        if (bytes <= 32) {
            report("handler-stack", at,
                   "this IRET finds the stack " + std::to_string(bytes) + " bytes above where " + handler_name(f) +
                       " began: the handler popped more than it pushed, so IRET returns through the wrong "
                       "words.");
        }
    }
    // On another stack segment the two SPs can't be compared, so the frame stays for a later IRET.
    if (frames_.empty() || frames_.back().entry.ss != ss) return;
    Frame& top = frames_.back();
    if (top.entry.sp == sp) {
        // Copied before the pop, which ends the life of what `top` refers to.
        const Frame f = top;
        frames_.pop_back();
        frame_ended(f, at);
        return;
    }
    // Below the frame: an IRET of something the handler called (an old handler it chained to
    // with PUSHF and a far CALL), or the handler's own with words it pushed still on top.
    const unsigned extra = static_cast<unsigned>(top.entry.sp - sp);
    // The frame is kept here, as its own IRET may still come.
    if (extra > 32 || !program_handler(top) || !program_code(at)) return;
    // The words IRET is about to pop, and the bytes before where they lead: a program's stack
    // and return address can lie anywhere, past the board's memory too.
    const auto byte = [&cpu](std::uint32_t linear) -> int { return linear < Cpu::MEMORY_SIZE ? cpu.read8(linear) : -1; };
    // Low byte first: 34h then 12h gives 1234h. A byte outside memory makes the whole word -1,
    // which no real word can be.
    const auto word = [&byte](std::uint32_t linear) -> int {
        const int lo = byte(linear), hi = byte(linear + 1);
        return lo < 0 || hi < 0 ? -1 : lo | (hi << 8);
    };
    // IRET takes IP from SS:SP and CS from the word above it.
    const int ret_ip = word(real_linear(ss, sp)), ret_cs = word(real_linear(ss, sp, 2));
    if (ret_ip < 0 || ret_cs < 0) return;
    const std::uint32_t ret = real_linear(static_cast<std::uint16_t>(ret_cs), static_cast<std::uint16_t>(ret_ip));
    // A far CALL: 9A ptr16:16, or FF /3 with a ModRM and up to two displacement bytes.
    bool after_far_call = ret >= 5 && byte(ret - 5) == 0x9A;
    // The length runs over opcode, ModRM and no, one or two displacement bytes. FF 1E 34 12 is a
    // far call through [1234h]: at length 4 the ModRM byte is 1Eh, and (1Eh >> 3) & 7 is 3.
    for (std::uint32_t len = 2; len <= 4 && !after_far_call; ++len)
        after_far_call = ret >= len && byte(ret - len) == 0xFF && byte(ret - len + 1) >= 0 &&
                         ((byte(ret - len + 1) >> 3) & 7) == 3;
    // The IRET goes back into the handler that made the call, so its frame stays on the list.
    if (after_far_call) return;
    // Taken off before the report, so that frames_left() does not find the same frame later and
    // report it a second time.
    const Frame f = top;
    frames_.pop_back();
    report("handler-stack", at,
           "this IRET finds " + std::to_string(extra) + " bytes more on the stack than when " + handler_name(f) +
               " began: the handler pushed more than it popped, so IRET takes them for the return address.");
}

// Marks the frame that the EOI belongs to, then judges the EOI itself against `isr`, the state
// before the write. A level of -1 matches no frame, so the innermost hardware one is marked.
void Checks::eoi_written(Place at, bool specific, int level, std::uint8_t isr, bool slave) {
    // The frame the EOI is for: the innermost hardware one of that level at this controller
    // (a slave's interrupt is its master's IR2), or else the innermost hardware one that goes
    // through it (which wrote an EOI, if a wrong one: that is its report).
    Frame* inner = nullptr;
    for (auto it = frames_.rbegin(); it != frames_.rend(); ++it) {
        const int irq = it->entry.irq;
        if (irq < 0 || (slave && irq < 8)) continue;
        // IRQ11 counts as level 3 for an EOI to the slave and as level 2 for one to the master.
        const int here = slave ? irq - 8 : irq >= 8 ? 2 : irq;
        if (!inner) inner = &*it;
        if (here == level) {
            inner = &*it;
            break;
        }
    }
    // Done before the test for program code: a handler that chains to NUVEK's, which then writes
    // the EOI, has had its EOI written too.
    if (inner) (slave ? inner->slave_eoi : inner->eoi) = true;
    if (!program_code(at)) return;
    const int first = slave ? 8 : 0;   // the IRQ number of the controller's IR0
    if (isr == 0) {
        report("eoi-nothing", at,
               std::string("an EOI is written") + (slave ? " to the slave controller" : "") +
                   " while no interrupt is in service there: an extra EOI, which would end the service "
               "of the next request too early, or one for a request the controller never put in service.");
    } else if (specific && !(isr & (1u << level))) {
        // Lists what is in service for the message. An `isr` of 12h has bits 1 and 4 set and reads
        // "IRQ1, IRQ4" at the master; a specific EOI for level 3 tests 08h against it and ends up
        // here.
        std::string in_service;
        for (int i = 0; i < 8; ++i)
            if (isr & (1u << i)) in_service += std::string(in_service.empty() ? "" : ", ") + irq_text(first + i);
        report("eoi-wrong-level", at,
               "a specific EOI for " + irq_text(first + level) + ", which is not in service (" + in_service +
                   " is): the level that is in service stays so, and blocks its own and lower priorities.");
    }
}

// Each kind of slip is first held against the cases where it is normal. The two the program causes
// itself must come from program code; an overrun is judged by the state of the interrupt chain
// instead.
void Checks::uart_slip(Place at, UartSlip slip, std::uint16_t base) {
    const std::string port = hex4(base) + "h";
    switch (slip) {
    case UartSlip::ReadEmpty:
        // A read with interrupts off outside any handler is taken as a set-up emptying the
        // buffer, which is what such a read is for.
        if (!program_code(at) || (!board_.cpu().interrupts_enabled() && !in_hardware_handler())) return;
        report("rbr-empty-read", at,
               "RBR (port " + port + ") is read while LSR says no byte is ready (DR clear): the program takes "
               "the last byte again, or a byte that never came (test LSR bit 0 first).");
        break;
    case UartSlip::WriteFull:
        if (!program_code(at)) return;
        report("thr-overwrite", at,
               "a byte is written to THR (port " + port + ") while LSR's THRE is clear: the byte waiting there "
               "is lost before it went out (wait for LSR bit 5 first).");
        break;
    case UartSlip::Overrun:
        // Polling loses bytes typed faster than its loop comes round, as it is meant to show.
        // With interrupts off the byte was only served late (a slow board, a long CLI, which
        // interrupts-off names); with them on, its request was held in the chain (no EOI, a
        // mask, a handler that never read RBR) and the receiver was left unserved.
        if (!(board_.uart().ier() & Uart16450::IER_RDA) || !board_.cpu().interrupts_enabled()) return;
        // Nor when the byte before is about to be served: its request is on its way to the CPU,
        // or its handler is running.
        if (board_.pic().interrupt_pending() && (board_.pic().irr() & (1u << UART_IRQ))) return;
        // Any frame will do, not just the innermost: a serial handler that was itself interrupted
        // is still about to read its byte.
        for (const Frame& f : frames_)
            if (f.entry.irq == UART_IRQ) return;
        report("overrun", at,
               "a byte arrived at the serial unit (port " + port + ") while the one before it was still in "
               "RBR, with interrupts on: that byte is lost (LSR's OE), as the receive interrupt was held "
               "somewhere on its way (why irq 4 shows where).",
               "port" + port);
        break;
    }
}

// Runs after the write has taken effect, so the chips show the new state and the `_seen_` fields
// the old one. The difference tells which sources this very write turned on.
void Checks::port_written(Place at, std::uint16_t port, std::uint8_t value) {
    const Pic8259& pic = board_.pic();
    if (port == PIC_COMMAND && (value & Pic8259::ICW1_INIT) && program_code(at)) {
        pic_initialised_by_program_ = true;
        pic_initialised_at_ = at;
    }
    // The command port counts as well, because an ICW1 written there clears the mask on an 8259.
    if (port == PIC_DATA || port == PIC_COMMAND) {
        const std::uint8_t imr = pic.imr();
        // Bits that went from 1 to 0: seen FFh and now EFh leaves 10h, so IRQ4 was unmasked.
        const std::uint8_t unmasked = static_cast<std::uint8_t>(imr_seen_ & ~imr);
        if (program_code(at))
            for (int i = 0; i < 8; ++i)
                if (unmasked & (1u << i)) {
                    enabled_by_program_[i] = true;
                    enabled_at_[i] = at;
                }
        // Brought up to date for NUVEK's writes too, so that the program's next write is not held
        // to account for them.
        imr_seen_ = imr;
    }
    // Port 3F9h is IER, and 3FBh is the line control register, whose DLAB bit decides whether 3F9h
    // reaches IER or the divisor.
    if (port == UART_BASE + 1 || port == UART_BASE + 3) {
        const std::uint8_t ier = board_.uart().ier();
        if (program_code(at) && (ier & ~ier_seen_ & Uart16450::IER_MASK)) {
            enabled_by_program_[UART_IRQ] = true;
            enabled_at_[UART_IRQ] = at;
        }
        ier_seen_ = ier;
    }
}

// Takes the mask and IER as they are now, so that earlier changes are not blamed on a later port
// write, and remembers the place for program_ended().
void Checks::dos_called(Place at, std::uint8_t function) {
    imr_seen_ = board_.pic().imr();
    ier_seen_ = board_.uart().ier();
    if (!program_code(at)) return;
    last_dos_ = at;
    const Frame* hw = hardware_frame();
    if (!hw) return;
    report("dos-in-handler", at,
           "INT 21h function " + hex2(function) + " is called inside the handler of " + irq_text(hw->entry.irq) +
               ": DOS is not re-entrant, and the code this interrupt stopped may itself be inside DOS.");
}

// Only vectors set through DOS are marked. One written straight into the vector table is still not
// reported as "vector-not-set", since interrupt_entered() also compares the vector with NUVEK's.
void Checks::vector_set(Place at, std::uint8_t vector, FarPtr) {
    if (!program_code(at)) return;
    program_set_[vector] = true;
    set_at_[vector] = at;
}

// Keeps the story of the latest raise for why_irq_last(). A rise starts a new record, which also
// wipes the earlier delivery, and the first fall after it is the one kept.
void Checks::irq_level(int irq, bool level) {
    if (irq < 0 || irq >= 16) return;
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
    imr_seen_ = board_.pic().imr();
    ier_seen_ = board_.uart().ier();
    const Cpu& cpu = board_.cpu();
    const bool if_set = cpu.interrupts_enabled();
    const Place here{cpu.cs(), cpu.ip()};
    // Notes when IF was first seen clear, and keeps that moment until IF is seen set. The state is
    // sampled at slice boundaries, so this is the boundary where it was noticed, not the CLI
    // itself.
    if (if_seen_ && !if_set && if_clear_known_ == false) {
        if_clear_known_ = true;
        if_cleared_when_ = board_.now();
        if_cleared_at_ = here;
    }
    if (if_set) if_clear_known_ = false;
    // At the very first look there is no earlier state to compare with, so a clear IF starts the
    // record at once.
    if (!if_seen_ && !if_set) {
        if_clear_known_ = true;
        if_cleared_when_ = board_.now();
        if_cleared_at_ = here;
    }
    if_seen_ = true;

    // Comes before the tests below because it may set off_excused_: a handler that left by RETF
    // has its own report, and the IF it leaves clear must not bring a second one.
    frames_left(cpu.reg16(Reg::SS), cpu.reg16(Reg::SP));

    // The excuse lasts until interrupts are on again; a later stretch is judged for itself.
    if (if_set) off_excused_ = false;
    const bool waiting = !if_set && !off_excused_ && board_.pic().interrupt_pending() &&
                         board_.state() == RunState::Running;
    // Once nothing waits, the next stretch is timed afresh and may be reported.
    if (!waiting) {
        off_waiting_ = off_reported_ = false;
        return;
    }
    // The clock starts at the first boundary where a request is seen waiting, not where IF went
    // clear: interrupts off with nothing to serve do no harm.
    if (!off_waiting_) {
        off_waiting_ = true;
        off_since_ = board_.now();
        off_at_ = here;
        return;
    }
    // With a limit of 10000 and a wait seen from 50000, the report comes at the first boundary
    // after 60000. The place judged is the one where the wait began.
    if (off_reported_ || board_.now() - off_since_ <= off_limit_ || !program_code(off_at_)) return;
    off_reported_ = true;
    const double ms = board_.time().to_seconds(board_.now() - off_since_) * 1000.0;
    char b[32];
    std::snprintf(b, sizeof b, "%.1f ms", ms);
    report("interrupts-off", off_at_,
           std::string("interrupts have been off (IF clear) for ") + b + " while a request waits at the controller: "
           "it is served late or its bytes are lost; keep CLI stretches short and return from handlers quickly.");
}

// Goes through the vectors as the program leaves them. One that equals NUVEK's, or that points
// outside the program's memory, is passed over.
void Checks::program_ended(Place at) {
    const Place exit_at = program_code(last_dos_) ? last_dos_ : at;
    for (unsigned n = 0; n < 256; ++n) {
        // DOS puts back the terminate address and the Ctrl-Break and critical-error handlers
        // from the PSP when a program ends: setting them without restoring them is how DOS
        // programs are meant to use them.
        if (n >= 0x22 && n <= 0x24) continue;
        const FarPtr v = board_.vector(static_cast<std::uint8_t>(n));
        if (v == board_.nuvek_vector(static_cast<std::uint8_t>(n)) || !in_program_memory(linear_of(v))) continue;
        // The place is where the program set the vector through DOS or, if it wrote the table
        // directly, where it ended. The key gives each vector its own report even when they share
        // that place.
        report("vector-not-restored", program_set_[n] ? set_at_[n] : exit_at,
               "the program ended with vector " + hex2(n) + " still pointing at " + far_text(v) +
                   ", into memory it no longer owns: the next interrupt through it runs whatever is loaded "
                   "there next (put the old vector back before exiting).",
               "vector" + hex2(n));
    }
    // Handlers still open when the program ends will not return, and a later run must not be
    // compared with their frames.
    frames_.clear();
}

// Forgets what the old run set and enabled, and takes the chips' present state as the new starting
// point. The reports, their counts and the ids already seen stay, so a mistake at the same place
// is not reported again after a restart.
void Checks::restarted() {
    frames_.clear();
    for (auto& b : program_set_) b = false;
    for (auto& b : enabled_by_program_) b = false;
    imr_seen_ = board_.pic().imr();
    ier_seen_ = board_.uart().ier();
    pic_initialised_by_program_ = false;
    off_waiting_ = off_reported_ = off_excused_ = false;
}

// NUVEK's handler is tested first; what is left is told apart by where it points.
std::string Checks::vector_owner(std::uint8_t vector) const {
    const FarPtr v = board_.vector(vector);
    if (v == board_.nuvek_vector(vector)) return "NUVEK's own handler";
    if (in_program_memory(linear_of(v))) {
        const std::string name = where({v.segment, v.offset});
        return "the program's code" + (name.empty() ? "" : " " + name);
    }
    return "memory that holds neither NUVEK nor the program";
}

// Follows the request along its way: device, controller (slave, then master, for IRQ8 and up), CPU
// and vector. Each stage adds its state to the text and names what would hold the request there.
// It only reads, so the board is as it was afterwards.
std::string Checks::why_irq(int irq) const {
    if (irq < 0 || irq > 15)
        return "why irq: the board has IRQ0 to IRQ15 (IRQ8 to IRQ15 on the slave controller); there is no IRQ" +
               std::to_string(irq) + "\n";
    // IRQ8-15 are the slave's inputs 0-7; the slave asks the master on its IR2.
    const bool on_slave = irq >= 8;
    const int input = irq & 7;
    const Pic8259& master = board_.pic();
    const Pic8259& pic = on_slave ? board_.slave_pic() : master;
    const Cpu& cpu = board_.cpu();
    const BoardSnapshot b = board_.snapshot();
    std::string s = irq_text(irq) + ", at this instant (" + seconds_text(board_.time().to_seconds(board_.now())) + "):\n";
    std::string stop;
    // Keeps the first reason and ignores later ones. The stages are visited in the request's own
    // order, so the answer is the obstacle nearest the device; moving a stage would change it.
    auto stops = [&stop](const std::string& why) {
        if (stop.empty()) stop = why;
    };
    // The device: the serial unit, the counter or the slave the board wires to this input.
    const SerialSnapshot* serial = nullptr;
    for (const SerialSnapshot& p : b.serial)
        if (p.irq == irq) serial = &p;
    int counter = -1;
    for (int k = 0; k < 3; ++k)
        if (b.timer.counters[k].irq == irq) counter = k;
    bool line_high = false;
    if (serial) {
        const Uart16450& uart = board_.uart(serial->port);
        const std::uint8_t ier = uart.ier(), lsr = uart.lsr();
        const bool byte = (lsr & Uart16450::LSR_DR) != 0;
        // SIO0 is "the serial unit" as it always was; the others go by their names.
        const std::string unit = serial->port == SIO0 ? std::string("the serial unit") : std::string("the serial unit ") + serial->name;
        s += "  device: " + unit + "; " + (byte ? "a received byte waits in RBR (LSR DR 1)" : "no received byte (LSR DR 0)") +
             ", THR " + ((lsr & Uart16450::LSR_THRE) ? "empty" : "full") + "; IER " + hex2(ier) + ": received data (bit 0) " +
             ((ier & Uart16450::IER_RDA) ? "on" : "off") + ", THR empty (bit 1) " + ((ier & Uart16450::IER_THRE) ? "on" : "off") + "\n";
        line_high = uart.irq_level();
        // A low line has one of three causes, tested from the plainest on: IER is all off, only
        // received data is enabled and no byte is there, or nothing that IER enables is the case.
        if (!line_high) {
            if (!(ier & Uart16450::IER_MASK)) stops(unit + "'s interrupts are all off (IER 00h)");
            else if (!byte && (ier & Uart16450::IER_RDA) && !(ier & Uart16450::IER_THRE)) stops("no byte has been received, so " + unit + " does not ask");
            else stops(unit + " has nothing to ask for that IER enables");
        }
    } else if (irq == TICK_IRQ) {
        // Comes before the branch for counters, so IRQ0 is described as the tick even when a
        // counter is wired to it. No stop is named for a low line here; if nothing is latched, the
        // later test says so.
        s += "  device: the timer, a tick every " + seconds_text(board_.time().to_seconds(board_.time().tick_period())) +
             " (its request line rises at each tick)\n";
        // The level is pieced together from the record irq_level() keeps: raised and not yet
        // fallen.
        line_high = (last_raise_[irq].raised && !last_raise_[irq].lowered);
    } else if (counter >= 0) {
        const BoardSnapshot::Counter& c = b.timer.counters[counter];
        s += "  device: the timer unit's counter " + std::to_string(counter) + " (TMROUT" + std::to_string(counter) + "), " +
             (c.counting ? "counting in mode " + std::to_string(c.mode) + " from " + std::to_string(c.count)
                         : std::string("not counting (no count written since its mode)")) +
             "; its output is " + (c.out ? "high" : "low") + "\n";
        line_high = c.out;
        if (!line_high) stops(c.counting ? "counter " + std::to_string(counter) + "'s output is low now: its request comes as it rises"
                                         : "counter " + std::to_string(counter) + " has no count to run (write its mode, then its count)");
    } else if (irq == InterruptControllers::CASCADE_IRQ) {
        s += "  device: the slave controller (IRQ8 to IRQ15); its request to the master is " +
             std::string(b.slave_pic.int_output ? "up" : "down") + "\n";
        line_high = b.slave_pic.int_output;
        if (!line_high) stops("the slave controller asks for nothing: no unmasked request of IRQ8 to IRQ15 waits there");
    } else {
        s += "  device: nothing on this board drives " + irq_text(irq) + "\n";
        stops("no device is wired to " + irq_text(irq));
    }
    s += std::string("  request line: ") + (line_high ? "high" : "low") + "\n";
    // The controller, and for a slave's input the master's IR2 after it.
    const auto controller = [&](const Pic8259& c, int level, const char* which, int first_irq) {
        // `level` is the input at this controller and `first_irq` the IRQ number of its input 0,
        // so IRQ11 comes as level 3 with 8. An empty `which` leaves out the prefix when only the
        // master is concerned.
        const std::uint8_t m = static_cast<std::uint8_t>(1u << level);
        const std::string reg = std::string(which) + (which[0] ? " " : "");
        const std::string named = irq_text(first_irq + level);
        const bool masked = (c.imr() & m) != 0, requested = (c.irr() & m) != 0, serving = (c.isr() & m) != 0;
        int higher = -1;
        // Lower inputs have higher priority, so the search from 0 finds the most urgent one in
        // service. For level 4 with an ISR of 02h it is IRQ1.
        for (int i = 0; i < level; ++i)
            if (c.isr() & (1u << i)) { higher = first_irq + i; break; }
        const std::string n = std::to_string(level);
        s += "    " + reg + "IMR bit " + n + ": " + (masked ? "1, masked" : "0, not masked") + "\n";
        s += "    " + reg + "IRR bit " + n + ": " + (requested ? "1, requested" : "0, no request latched") + "\n";
        s += "    " + reg + "ISR bit " + n + ": " + (serving ? "1, in service (its handler runs, or never wrote an EOI)" : "0, not in service") + "\n";
        s += "    higher priority in service" + std::string(which[0] ? " there" : "") + ": " + (higher >= 0 ? irq_text(higher) : "none") + "\n";
        if (masked) stops(named + " is masked in the " + (first_irq == 8 ? "slave " : "") + "controller (" + reg + "IMR bit " + n + " set)");
        if (serving) stops(named + " is still in service: no EOI was written" + (first_irq == 8 ? " to the slave" : "") +
                           " since it was last taken");
        if (higher >= 0) stops(irq_text(higher) + ", of higher priority, is still in service (no EOI for it yet)");
        return requested;
    };
    const auto initialisation = [&](const Pic8259& c, const std::string& name, bool by_program) {
        // Tested first, as a controller halfway through its setup has no vector base worth showing
        // yet.
        if (c.initialising()) {
            s += "  " + name + ": in the middle of its initialisation (ICW1 written, the other words not yet)\n";
            stops("the " + name + " is being initialised and delivers nothing until its last ICW");
        } else if (by_program) {
            s += "  " + name + ": initialised by the program at " + hex4(pic_initialised_at_.cs) + ":" + hex4(pic_initialised_at_.ip) +
                 ", vector base " + hex2(c.vector_base()) + "\n";
        } else {
            s += "  " + name + ": initialised by NUVEK at boot, vector base " + hex2(c.vector_base()) + "\n";
        }
    };
    bool requested;
    if (on_slave) {
        initialisation(pic, "slave controller", false);
        // The slave's answer is the one kept in `requested`. The master is asked about its cascade
        // input further down for the text and the stops, and its result is not used.
        requested = controller(pic, input, "slave", 8);
        // The cascade: the master's input that the slave drives.
        const int cascade = InterruptControllers::CASCADE_IRQ;
        initialisation(master, "master, on its IR" + std::to_string(cascade) + " (the cascade)", pic_initialised_by_program_);
        // A master set up without the cascade treats that input as an ordinary one, so the request
        // would not lead to the slave's vector.
        if (!master.initialising() && !master.cascades(cascade)) {
            s += "    set up without a slave on IR" + std::to_string(cascade) + " (ICW1 single, or ICW3 without bit " +
                 std::to_string(cascade) + ")\n";
            stops("the master is not initialised for the slave on IR" + std::to_string(cascade) +
                  " (ICW1 with cascade, ICW3 bit " + std::to_string(cascade) + "), so it never takes the slave's vector");
        }
        controller(master, cascade, "master", 0);
    } else {
        initialisation(pic, "controller", pic_initialised_by_program_);
        requested = controller(pic, input, "", 0);
    }
    // Said only when nothing earlier holds the request, as a missing latch is mostly the result of
    // another stop. What remains is a line that has had no new rise since its last request was
    // taken.
    if (!requested && stop.empty()) stops("no request is latched in the controller (the line has not risen since it was last taken)");
    // The CPU.
    const bool if_set = cpu.interrupts_enabled();
    s += std::string("  CPU: IF ") + (if_set ? "set, interrupts on" : "clear, interrupts off");
    // The moment is known only if between_slices() has seen IF clear; otherwise the text gives
    // just the present state.
    if (!if_set && if_clear_known_)
        s += "; seen clear since " + seconds_text(board_.time().to_seconds(if_cleared_when_)) + ", first at " +
             hex4(if_cleared_at_.cs) + ":" + hex4(if_cleared_at_.ip) +
             (where(if_cleared_at_).empty() ? "" : " (" + where(if_cleared_at_) + ")");
    s += "\n";
    if (!if_set) stops("the CPU has interrupts off (IF clear)");
    // The vector.
    const std::uint8_t vector = static_cast<std::uint8_t>(pic.vector_base() + input);
    // The vector is the controller's base plus the input: base 08h and input 4 give 0Ch.
    const FarPtr v = board_.vector(vector);
    s += "  vector " + hex2(vector) + " -> " + far_text(v) + ", " + vector_owner(vector) + "\n";
    if (stop.empty()) s += "  so: nothing holds it; it is taken at the next instruction boundary\n";
    else s += "  so: it stops here: " + stop + "\n";
    return s;
}

// Tells what became of the latest raise, from the record that irq_level() and interrupt_entered()
// keep. A delivered one is told from the record alone; for one still held, the present state from
// why_irq() follows.
std::string Checks::why_irq_last(int irq) const {
    // Tested before last_raise_ is indexed; why_irq() has the message for a number out of range.
    if (irq < 0 || irq > 15) return why_irq(irq);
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
