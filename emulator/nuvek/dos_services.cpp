// INT 21h and INT 20h, entered through the resident stubs' gate: the dispatch, the program
// and system services. The console services are in console.cpp, memory blocks in memory.cpp.

#include <cstdio>
#include <optional>

#include "machine/cpu.h"
#include "nuvek/dos_errors.h"
#include "nuvek/nuvek.h"
#include "nuvek/resident.h"
#include "machine/hex.h"

namespace exboard {

namespace {

}  // namespace

// The caller's FLAGS sit in the INT 21h frame on its stack (IP, CS, FLAGS); the stub's
// iret restores them, so that is where the carry and the zero flag go.
void Nuvek::set_caller_flag(std::uint16_t flag, bool set) {
    const std::uint16_t ss = cpu_.reg16(Reg::SS);
    const auto at = static_cast<std::uint16_t>(cpu_.reg16(Reg::SP) + FRAME_FLAGS);
    const std::uint16_t fl = far_read16(ss, at);
    far_write16(ss, at, static_cast<std::uint16_t>(set ? (fl | flag) : (fl & ~flag)));
}

namespace {
// Where segment and offset land, or none past the end of memory.
std::optional<std::uint32_t> far_linear(std::uint16_t seg, std::uint16_t off) {
    const std::uint32_t at = real_linear(seg, off);
    if (at >= Cpu::MEMORY_SIZE) return std::nullopt;
    return at;
}
}  // namespace

std::uint8_t Nuvek::far_read8(std::uint16_t seg, std::uint16_t off) {
    if (const auto at = far_linear(seg, off)) return cpu_.read8(*at);
    report_past_memory(seg, off, false);
    return 0xFF;
}

void Nuvek::far_write8(std::uint16_t seg, std::uint16_t off, std::uint8_t v) {
    if (const auto at = far_linear(seg, off)) {
        cpu_.write8(*at, v);
        memory_written(*at, 1);
    } else {
        report_past_memory(seg, off, true);
    }
}

// A word's second byte follows the same rule: it may be at offset 0000h of the segment.
std::uint16_t Nuvek::far_read16(std::uint16_t seg, std::uint16_t off) {
    return static_cast<std::uint16_t>(far_read8(seg, off) | far_read8(seg, static_cast<std::uint16_t>(off + 1)) << 8);
}

void Nuvek::far_write16(std::uint16_t seg, std::uint16_t off, std::uint16_t v) {
    far_write8(seg, off, static_cast<std::uint8_t>(v));
    far_write8(seg, static_cast<std::uint16_t>(off + 1), static_cast<std::uint8_t>(v >> 8));
}

void Nuvek::report_past_memory(std::uint16_t seg, std::uint16_t off, bool write) {
    // Called for every byte a service touches there: the message is made only the first time.
    const std::string key = "past1M/" + hex(call_function_, 2) + (write ? "w" : "r");
    if (reported_.count(key)) return;
    report_once(key, "NUVEK: INT 21h function " + hex(call_function_, 2) + "h (called at " + hex_far(call_cs_, call_ip_) +
                    ") " + (write ? "writes" : "reads") + " at " + hex_far(seg, off) +
                    ", past the board's 1 MiB of memory: " +
                    (write ? "what it writes there is lost" : "it reads FFh there"));
}

Nuvek::GateResult Nuvek::fail(std::uint16_t error) {
    cpu_.set_reg16(Reg::AX, error);
    set_caller_carry(true);
    return GateResult::Done;
}

void Nuvek::set_al(std::uint8_t v) {
    cpu_.set_reg16(Reg::AX, static_cast<std::uint16_t>((cpu_.reg16(Reg::AX) & 0xFF00) | v));
}

void Nuvek::report_once(const std::string& key, const std::string& message) {
    if (reported_.insert(key).second) host_.diagnostic(message);
}

void Nuvek::report_unknown(std::uint8_t function, std::uint16_t cs, std::uint16_t ip) {
    report_once("21/" + hex(function, 2), "NUVEK: INT 21h function " + hex(function, 2) +
                                            "h is not supported (called at " + hex_far(cs, ip) + ")");
}

Nuvek::GateResult Nuvek::service_gate(std::uint32_t intno) {
    switch (intno) {
        case GATE_DOS: return service_dos();
        case GATE_EXIT: return service_exit20();
        default: return service_break_return();
    }
}

Nuvek::GateResult Nuvek::service_dos() {
    const std::uint16_t ax = cpu_.reg16(Reg::AX);
    const std::uint8_t function = static_cast<std::uint8_t>(ax >> 8);
    const std::uint8_t al = static_cast<std::uint8_t>(ax);
    // The caller's INT 21h instruction, from the frame the stub was entered with.
    const std::uint16_t ss = cpu_.reg16(Reg::SS), sp = cpu_.reg16(Reg::SP);
    const std::uint32_t frame = real_linear(ss, sp);
    call_function_ = function;
    call_cs_ = call_ip_ = 0;
    const std::uint16_t caller_ip = static_cast<std::uint16_t>(far_read16(ss, static_cast<std::uint16_t>(sp + FRAME_IP)) - 2);
    const std::uint16_t caller_cs = far_read16(ss, static_cast<std::uint16_t>(sp + FRAME_CS));
    call_cs_ = caller_cs;
    call_ip_ = caller_ip;

    // A service that waited goes on where it was, and is not reported again each time it is
    // retried. Calls are told apart by their frame: one made from an interrupt handler while
    // another waits (a clock on the tick, say) leaves the waiting one's state alone.
    const auto saved = waiting_calls_.find(frame);
    const bool retry = saved != waiting_calls_.end() && saved->second.function == function;
    if (retry) {
        pending_ = std::move(saved->second);
    } else {
        pending_ = Pending{};
        host_.probe(ProbeEvent::dos(host_.now(), function, ax, caller_cs, caller_ip));
    }
    if (saved != waiting_calls_.end()) waiting_calls_.erase(saved);

    GateResult r = GateResult::Done;
    if (pending_.ctrl_c) {
        r = begin_ctrl_c();
    } else switch (function) {
        case 0x01: r = read_char(true, true); break;      // read with echo
        case 0x02:                                         // write DL
        case 0x09: {                                       // write the string at DS:DX up to '$'
            if (!pending_.wrote) {
                pending_.wrote = true;
                if (function == 0x02) {
                    queue_output(std::string(1, static_cast<char>(cpu_.reg16(Reg::DX) & 0xFF)));
                } else {
                    const std::uint16_t ds = cpu_.reg16(Reg::DS), dx = cpu_.reg16(Reg::DX);
                    std::string s;
                    std::uint32_t i = 0;
                    for (; i < 0x10000; ++i) {
                        const char c = static_cast<char>(far_read8(ds, static_cast<std::uint16_t>(dx + i)));
                        if (c == '$') break;
                        s.push_back(c);
                    }
                    if (i == 0x10000)
                        report_once("09/no$", "NUVEK: INT 21h function 09h at " + hex_far(caller_cs, caller_ip) +
                                                  ": no '$' ends the string within 64 KiB of DS:DX");
                    queue_output(s);
                }
            }
            if (!drain_output()) { r = GateResult::Wait; break; }
            // DOS looks for Ctrl-C after console output.
            if (ctrl_c_waiting()) { r = begin_ctrl_c(); break; }
            set_al(function == 0x02 ? static_cast<std::uint8_t>(cpu_.reg16(Reg::DX)) : '$');
            break;
        }
        case 0x06: r = direct_console(); break;
        case 0x07: r = read_char(false, false); break;     // read without echo, no Ctrl-C check
        case 0x08: r = read_char(false, true); break;      // read without echo
        case 0x0A: r = buffered_input(); break;
        case 0x0B:  // console input status
            cpu_.set_reg16(Reg::AX, static_cast<std::uint16_t>((ax & 0xFF00) | (console_pending() ? 0xFF : 0x00)));
            break;
        case 0x0C:  // flush the type-ahead, then one of the input services
            if (!pending_.flushed) {
                flush_console();
                pending_.flushed = true;
            }
            switch (al) {
                case 0x01: r = read_char(true, true); break;
                case 0x06: r = direct_console(); break;
                case 0x07: r = read_char(false, false); break;
                case 0x08: r = read_char(false, true); break;
                case 0x0A: r = buffered_input(); break;
                default: set_al(0); break;
            }
            break;
        case 0x19:  // current drive: A:
            set_al(0);
            break;
        case 0x25: {  // set interrupt vector AL to DS:DX
            std::uint16_t seg = cpu_.reg16(Reg::DS), off = cpu_.reg16(Reg::DX);
            cpu_.write16(al * 4u, off);
            cpu_.write16(al * 4u + 2, seg);
            host_.probe(ProbeEvent::vector_set(host_.now(), al, seg, off, caller_cs, caller_ip));
            break;
        }
        case 0x2A: r = get_date(); break;
        case 0x2C: r = get_time(); break;
        case 0x30:  // version: AL major, AH minor, BH OEM, BL:CX serial number
            cpu_.set_reg16(Reg::AX, static_cast<std::uint16_t>((VERSION_MINOR << 8) | VERSION_MAJOR));
            cpu_.set_reg16(Reg::BX, 0);
            cpu_.set_reg16(Reg::CX, 0);
            break;
        case 0x35:  // get interrupt vector AL into ES:BX
            cpu_.set_reg16(Reg::BX, cpu_.read16(al * 4u));
            cpu_.set_reg16(Reg::ES, cpu_.read16(al * 4u + 2));
            break;
        case 0x3F: r = handle_read(); break;
        case 0x40: r = handle_write(); break;
        case 0x44: r = ioctl(); break;
        case 0x48: r = allocate(); break;
        case 0x49: r = free_block(); break;
        case 0x4A: r = resize_block(); break;
        case 0x4C:  // end the program with status AL
            exit_status_ = al;
            termination_type_ = 0;
            r = GateResult::Exit;
            break;
        case 0x4D:  // the exit code of the last child, once; no program here starts one
            cpu_.set_reg16(Reg::AX, child_status_);
            child_status_ = 0;
            set_caller_carry(false);
            break;
        default:
            report_unknown(function, caller_cs, caller_ip);
            r = fail(dos_error::INVALID_FUNCTION);
            break;
    }
    if (r == GateResult::Wait) {
        pending_.function = function;
        // Calls left waiting and never come back to (their stack abandoned) are bounded.
        if (waiting_calls_.size() >= MAX_WAITING_CALLS) waiting_calls_.erase(waiting_calls_.begin());
        waiting_calls_[frame] = std::move(pending_);
    }
    pending_ = Pending{};
    return r;
}

Nuvek::GateResult Nuvek::service_exit20() {
    exit_status_ = 0;
    termination_type_ = 0;
    return GateResult::Exit;
}

// Date and time run from the epoch at power-on with virtual time, so every run tells the same.
namespace {
struct Civil { unsigned year, month, day; };
// Days since 1 January 1970 to a calendar date (proleptic Gregorian).
Civil civil_from_days(long long z) {
    z += 719468;
    const long long era = (z >= 0 ? z : z - 146096) / 146097;
    const unsigned doe = static_cast<unsigned>(z - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const long long y = static_cast<long long>(yoe) + era * 400;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    const unsigned d = doy - (153 * mp + 2) / 5 + 1;
    const unsigned m = mp < 10 ? mp + 3 : mp - 9;
    return {static_cast<unsigned>(y + (m <= 2)), m, d};
}
constexpr long long EPOCH_DAYS_SINCE_1970 = 7305;   // 1990-01-01
}  // namespace

Nuvek::GateResult Nuvek::get_date() {
    const std::uint64_t seconds = host_.now() / host_.cpu_ips;
    const long long days = EPOCH_DAYS_SINCE_1970 + static_cast<long long>(seconds / 86400);
    const Civil c = civil_from_days(days);
    // 1 January 1970 was a Thursday (4); DOS counts Sunday as 0.
    const unsigned weekday = static_cast<unsigned>((days + 4) % 7);
    cpu_.set_reg16(Reg::CX, static_cast<std::uint16_t>(c.year));
    cpu_.set_reg16(Reg::DX, static_cast<std::uint16_t>((c.month << 8) | c.day));
    set_al(static_cast<std::uint8_t>(weekday));
    return GateResult::Done;
}

Nuvek::GateResult Nuvek::get_time() {
    const vtime now = host_.now();
    const std::uint64_t seconds = now / host_.cpu_ips;
    const unsigned hundredths = static_cast<unsigned>((now % host_.cpu_ips) * 100 / host_.cpu_ips);
    const unsigned s = static_cast<unsigned>(seconds % 86400);
    cpu_.set_reg16(Reg::CX, static_cast<std::uint16_t>(((s / 3600) << 8) | ((s / 60) % 60)));
    cpu_.set_reg16(Reg::DX, static_cast<std::uint16_t>(((s % 60) << 8) | hundredths));
    return GateResult::Done;
}

// IOCTL 00h: the device information word of a handle, as C run-times ask at start-up.
Nuvek::GateResult Nuvek::ioctl() {
    const std::uint8_t al = static_cast<std::uint8_t>(cpu_.reg16(Reg::AX));
    if (al != 0x00) {
        report_once("44/" + hex(al, 2), "NUVEK: INT 21h function 44h subfunction " + hex(al, 2) +
                                          "h is not supported (called at " + hex_far(call_cs_, call_ip_) + ")");
        return fail(dos_error::INVALID_FUNCTION);
    }
    // Character devices: bit 7 device, 6 not at end of input, 4 special, 1 console out, 0 in.
    static constexpr std::uint16_t CON_INFO = 0x80D3, AUX_INFO = 0x80C0, PRN_INFO = 0xA0C0;
    std::uint16_t info;
    switch (cpu_.reg16(Reg::BX)) {
        case 0: case 1: case 2: info = CON_INFO; break;
        case 3: info = AUX_INFO; break;
        case 4: info = PRN_INFO; break;
        default: return fail(dos_error::INVALID_HANDLE);
    }
    cpu_.set_reg16(Reg::DX, info);
    cpu_.set_reg16(Reg::AX, info);
    set_caller_carry(false);
    return GateResult::Done;
}

}  // namespace exboard
