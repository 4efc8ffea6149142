// INT 21h and INT 20h, entered through the resident stubs' gate.
#include <unicorn/unicorn.h>

#include <cstdio>

#include "machine/cpu.h"
#include "nuvek/nuvek.h"
#include "nuvek/resident.h"

namespace exboard {

namespace {
constexpr std::uint8_t LSR_DR = 0x01, LSR_THRE = 0x20;
}

std::size_t Nuvek::console_pending() const {
    std::uint16_t head = cpu_.read16(linear(resident::RING_HEAD));
    std::uint16_t tail = cpu_.read16(linear(resident::RING_TAIL));
    return static_cast<std::size_t>((tail - head) & (CONSOLE_RING_SIZE - 1));
}

// The caller's FLAGS sit in the INT 21h frame on its stack (IP, CS, FLAGS); the stub's
// iret restores them, so that is where the carry goes.
void Nuvek::set_caller_carry(bool carry) {
    std::uint32_t frame = (static_cast<std::uint32_t>(cpu_.reg16(UC_X86_REG_SS)) << 4) +
                          static_cast<std::uint16_t>(cpu_.reg16(UC_X86_REG_SP) + 4);
    std::uint16_t fl = cpu_.read16(frame);
    cpu_.write16(frame, carry ? (fl | Cpu::FLAG_CF) : (fl & ~Cpu::FLAG_CF));
}

void Nuvek::report_unknown(std::uint8_t function, std::uint16_t cs, std::uint16_t ip) {
    if (!reported_.insert(function).second) return;
    char buf[128];
    std::snprintf(buf, sizeof buf, "NUVEK: INT 21h function %02Xh is not supported (called at %04X:%04X)",
                  function, cs, ip);
    host_.diagnostic(buf);
}

Nuvek::GateResult Nuvek::console_write() {
    std::uint16_t count = cpu_.reg16(UC_X86_REG_CX);
    std::uint32_t src = (static_cast<std::uint32_t>(cpu_.reg16(UC_X86_REG_DS)) << 4) + cpu_.reg16(UC_X86_REG_DX);
    if (!write_active_) {
        write_active_ = true;
        write_done_ = 0;
    }
    // The console is the serial line: each byte waits for the transmitter like any other.
    while (write_done_ < count) {
        if ((bus_.in(CONSOLE_PORT + 5, 1, Origin::Console) & LSR_THRE) == 0) return GateResult::Wait;
        std::uint8_t byte = cpu_.read8((src + write_done_) & 0xFFFFF);
        bus_.out(CONSOLE_PORT, 1, byte, Origin::Console);
        ++write_done_;
    }
    write_active_ = false;
    cpu_.set_reg16(UC_X86_REG_AX, count);
    set_caller_carry(false);
    return GateResult::Done;
}

Nuvek::GateResult Nuvek::service_dos() {
    const std::uint16_t ax = cpu_.reg16(UC_X86_REG_AX);
    const std::uint8_t function = static_cast<std::uint8_t>(ax >> 8);
    const std::uint8_t al = static_cast<std::uint8_t>(ax);
    // The caller's INT 21h instruction, from the frame the stub was entered with.
    std::uint32_t frame = (static_cast<std::uint32_t>(cpu_.reg16(UC_X86_REG_SS)) << 4) + cpu_.reg16(UC_X86_REG_SP);
    const std::uint16_t caller_ip = static_cast<std::uint16_t>(cpu_.read16(frame) - 2);
    const std::uint16_t caller_cs = cpu_.read16(frame + 2);

    // A service that waited is not reported again each time it is retried.
    if (!write_active_ && !waiting_input_) {
        ProbeEvent ev;
        ev.when = host_.now();
        ev.kind = ProbeKind::Dos;
        ev.number = function;
        ev.cs = caller_cs;
        ev.ip = caller_ip;
        ev.value = ax;
        host_.probe(ev);
    }

    switch (function) {
        case 0x0B:  // console input status
            cpu_.set_reg16(UC_X86_REG_AX, static_cast<std::uint16_t>((ax & 0xFF00) | (console_pending() ? 0xFF : 0x00)));
            return GateResult::Done;
        case 0x07: {  // console input without echo; waits for a byte
            if (console_pending() == 0) {
                waiting_input_ = true;
                return GateResult::Wait;
            }
            waiting_input_ = false;
            std::uint16_t head = cpu_.read16(linear(resident::RING_HEAD));
            std::uint8_t byte = cpu_.read8(linear(static_cast<std::uint16_t>(resident::RING_BUFFER + head)));
            cpu_.write16(linear(resident::RING_HEAD), static_cast<std::uint16_t>((head + 1) & (CONSOLE_RING_SIZE - 1)));
            cpu_.set_reg16(UC_X86_REG_AX, static_cast<std::uint16_t>((ax & 0xFF00) | byte));
            return GateResult::Done;
        }
        case 0x25: {  // set interrupt vector AL to DS:DX
            std::uint16_t seg = cpu_.reg16(UC_X86_REG_DS), off = cpu_.reg16(UC_X86_REG_DX);
            cpu_.write16(al * 4u, off);
            cpu_.write16(al * 4u + 2, seg);
            ProbeEvent ev;
            ev.when = host_.now();
            ev.kind = ProbeKind::Vector;
            ev.vector = al;
            ev.value = (static_cast<std::uint32_t>(seg) << 16) | off;
            ev.cs = caller_cs;
            ev.ip = caller_ip;
            host_.probe(ev);
            return GateResult::Done;
        }
        case 0x35:  // get interrupt vector AL into ES:BX
            cpu_.set_reg16(UC_X86_REG_BX, cpu_.read16(al * 4u));
            cpu_.set_reg16(UC_X86_REG_ES, cpu_.read16(al * 4u + 2));
            return GateResult::Done;
        case 0x40: {  // write CX bytes from DS:DX to handle BX
            std::uint16_t handle = cpu_.reg16(UC_X86_REG_BX);
            if (handle == 1 || handle == 2) return console_write();
            cpu_.set_reg16(UC_X86_REG_AX, 6);  // invalid handle
            set_caller_carry(true);
            return GateResult::Done;
        }
        case 0x4C:  // end the program with status AL
            exit_status_ = al;
            return GateResult::Exit;
        default:
            report_unknown(function, caller_cs, caller_ip);
            cpu_.set_reg16(UC_X86_REG_AX, 1);  // invalid function
            set_caller_carry(true);
            return GateResult::Done;
    }
}

Nuvek::GateResult Nuvek::service_exit20() {
    exit_status_ = 0;
    return GateResult::Exit;
}

}  // namespace exboard
