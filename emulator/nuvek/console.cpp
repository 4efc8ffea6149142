// The console services of INT 21h on the board's first serial port: the bytes NUVEK's
// receive handler collected in its ring come in, output waits for the transmitter like any
// other. Ctrl-C as DOS treats it: the services that check for it print "^C" and call INT 23h.

#include <algorithm>

#include "devices/uart16450.h"
#include "machine/cpu.h"
#include "nuvek/dos_errors.h"
#include "nuvek/nuvek.h"
#include "nuvek/resident.h"

namespace exboard {

namespace {
constexpr std::uint16_t LSR_PORT = Nuvek::CONSOLE_PORT + Uart16450::LSR;
constexpr std::uint8_t LSR_THRE = Uart16450::LSR_THRE;
constexpr std::uint8_t CTRL_C = 0x03, BEL = 0x07, BS = 0x08, TAB = 0x09, LF = 0x0A, CR = 0x0D, CTRL_Z = 0x1A,
                       ESC = 0x1B, DEL = 0x7F;
// A line read from CON through a handle: 127 characters and the CR, as DOS's own buffer.
constexpr std::uint8_t CON_LINE_CAPACITY = 128;
}  // namespace

std::size_t Nuvek::console_pending() const {
    std::uint16_t head = cpu_.read16(linear(resident::RING_HEAD));
    std::uint16_t tail = cpu_.read16(linear(resident::RING_TAIL));
    return static_cast<std::size_t>((tail - head) & (CONSOLE_RING_SIZE - 1));
}

int Nuvek::peek_console() const {
    if (console_pending() == 0) return -1;
    std::uint16_t head = cpu_.read16(linear(resident::RING_HEAD));
    return cpu_.read8(linear(static_cast<std::uint16_t>(resident::RING_BUFFER + head)));
}

std::uint8_t Nuvek::take_console() {
    std::uint16_t head = cpu_.read16(linear(resident::RING_HEAD));
    std::uint8_t byte = cpu_.read8(linear(static_cast<std::uint16_t>(resident::RING_BUFFER + head)));
    cpu_.write16(linear(resident::RING_HEAD), static_cast<std::uint16_t>((head + 1) & (CONSOLE_RING_SIZE - 1)));
    return byte;
}

void Nuvek::flush_console() {
    cpu_.write16(linear(resident::RING_HEAD), cpu_.read16(linear(resident::RING_TAIL)));
    con_line_.clear();
}

bool Nuvek::drain_output() {
    while (out_done_ < out_.size()) {
        if ((bus_.in(LSR_PORT, 1, Origin::Console) & LSR_THRE) == 0) return false;
        bus_.out(CONSOLE_PORT, 1, static_cast<std::uint8_t>(out_[out_done_]), Origin::Console);
        ++out_done_;
    }
    out_.clear();
    out_done_ = 0;
    return true;
}

Nuvek::GateResult Nuvek::console_write(std::uint16_t count, std::uint16_t seg, std::uint16_t off) {
    // Bytes another call queued go first. The console is the serial line: each byte waits
    // for the transmitter like any other.
    if (!drain_output()) return GateResult::Wait;
    while (pending_.done < count) {
        if ((bus_.in(LSR_PORT, 1, Origin::Console) & LSR_THRE) == 0) return GateResult::Wait;
        const std::uint8_t byte = far_read8(seg, static_cast<std::uint16_t>(off + pending_.done));
        bus_.out(CONSOLE_PORT, 1, byte, Origin::Console);
        ++pending_.done;
    }
    cpu_.set_reg16(Reg::AX, count);
    set_caller_carry(false);
    return GateResult::Done;
}

// DOS peeks at the next byte typed ahead; a Ctrl-C there is taken.
bool Nuvek::ctrl_c_waiting() {
    if (peek_console() != CTRL_C) return false;
    take_console();
    return true;
}

// "^C" and a new line, then INT 23h with the caller's registers on the caller's stack: the
// CPU goes on in NUVEK's break call, whose gate comes back to service_break_return.
Nuvek::GateResult Nuvek::begin_ctrl_c() {
    if (!pending_.ctrl_c) {
        pending_.ctrl_c = true;
        queue_output("^C\r\n");
    }
    if (!drain_output()) return GateResult::Wait;
    pending_ = Pending{};
    break_sp_ = cpu_.reg16(Reg::SP);
    cpu_.jump(SEGMENT, resident::BREAK_CALL);
    return GateResult::Done;
}

Nuvek::GateResult Nuvek::service_break_return() {
    const std::uint16_t sp = cpu_.reg16(Reg::SP);
    // IRET (or RETF 2) leaves the stack as it was: the call is made again. RETF leaves the
    // flags word, which DOS drops; the carry then says whether to end the program.
    if (sp != break_sp_) {
        const bool end = (cpu_.flags() & Cpu::FLAG_CF) != 0;
        cpu_.set_reg16(Reg::SP, static_cast<std::uint16_t>(sp + 2));
        if (end) {
            exit_status_ = 0;
            termination_type_ = 1;
            host_.diagnostic("NUVEK: Ctrl-C ended the program (its INT 23h handler asked for the end)");
            return GateResult::Exit;
        }
    }
    cpu_.jump(SEGMENT, resident::DOS_ENTRY);
    return GateResult::Done;
}

// 01h, 07h, 08h: one byte, waiting for it; 01h echoes it.
Nuvek::GateResult Nuvek::read_char(bool echo, bool check_break) {
    if (!pending_.wrote) {
        const int c = peek_console();
        if (c < 0) return GateResult::Wait;
        take_console();
        if (check_break && c == CTRL_C) return begin_ctrl_c();
        if (!echo) {
            set_al(static_cast<std::uint8_t>(c));
            return GateResult::Done;
        }
        pending_.wrote = true;
        pending_.line.assign(1, static_cast<std::uint8_t>(c));
        queue_output(std::string(1, static_cast<char>(c)));
    }
    if (!drain_output()) return GateResult::Wait;
    set_al(pending_.line[0]);
    return GateResult::Done;
}

// 06h: DL = FFh reads a byte if one is there (ZF clear) or none (ZF set, AL = 0); any other DL
// is written. Neither waits for input nor looks for Ctrl-C.
Nuvek::GateResult Nuvek::direct_console() {
    const std::uint8_t dl = static_cast<std::uint8_t>(cpu_.reg16(Reg::DX));
    if (dl == 0xFF) {
        const int c = peek_console();
        if (c >= 0) take_console();
        set_al(c < 0 ? 0 : static_cast<std::uint8_t>(c));
        set_caller_flag(Cpu::FLAG_ZF, c < 0);
        return GateResult::Done;
    }
    if (!pending_.wrote) {
        pending_.wrote = true;
        queue_output(std::string(1, static_cast<char>(dl)));
    }
    if (!drain_output()) return GateResult::Wait;
    set_al(dl);
    return GateResult::Done;
}

// The line editor of 0Ah: printable bytes echoed, control bytes shown as ^X, backspace (BS or
// DEL) takes the last one back, ESC starts the line again, LF only moves to a new line, CR ends
// it. With `capacity - 1` bytes in the line only CR is taken; anything else rings the bell.
bool Nuvek::edit_line(std::uint8_t capacity, GateResult* result) {
    std::vector<std::uint8_t>& line = pending_.line;
    for (;;) {
        if (!drain_output()) {
            *result = GateResult::Wait;
            return false;
        }
        if (pending_.wrote) return true;
        const int c = peek_console();
        if (c < 0) {
            *result = GateResult::Wait;
            return false;
        }
        take_console();
        switch (c) {
            case CTRL_C:
                *result = begin_ctrl_c();
                return false;
            case CR:
                queue_output("\r");
                pending_.wrote = true;
                break;
            case BS:
            case DEL:
                if (!line.empty()) {
                    const bool shown_as_two = line.back() < 0x20 && line.back() != TAB;
                    line.pop_back();
                    queue_output(shown_as_two ? "\b\b  \b\b" : "\b \b");
                }
                break;
            case ESC:
                line.clear();
                queue_output("\\\r\n");
                break;
            case LF:
                queue_output("\r\n");
                break;
            default:
                if (line.size() + 1 >= capacity) {
                    queue_output(std::string(1, static_cast<char>(BEL)));
                    break;
                }
                line.push_back(static_cast<std::uint8_t>(c));
                if (c < 0x20 && c != TAB) queue_output(std::string{'^', static_cast<char>(c + 0x40)});
                else queue_output(std::string(1, static_cast<char>(c)));
                break;
        }
    }
}

// 0Ah: DS:DX -> capacity (CR included), then the count the service returns (CR not counted),
// then the bytes and the CR.
Nuvek::GateResult Nuvek::buffered_input() {
    const std::uint16_t ds = cpu_.reg16(Reg::DS), dx = cpu_.reg16(Reg::DX);
    const std::uint8_t capacity = far_read8(ds, dx);
    if (capacity == 0) return GateResult::Done;
    GateResult r = GateResult::Done;
    if (!edit_line(capacity, &r)) return r;
    const std::vector<std::uint8_t>& line = pending_.line;
    auto at = [dx](std::size_t i) { return static_cast<std::uint16_t>(dx + i); };
    far_write8(ds, at(1), static_cast<std::uint8_t>(line.size()));
    for (std::size_t i = 0; i < line.size(); ++i) far_write8(ds, at(2 + i), line[i]);
    far_write8(ds, at(2 + line.size()), CR);
    return GateResult::Done;
}

// 3Fh: handles 0-2 are CON (a line edited as 0Ah does, echoed with CR LF and given with CR LF,
// the rest kept for the next read; ^Z at its start is the end of input), 3 is AUX (the same
// serial line, raw: up to CX bytes or a CR), 4 is PRN, which cannot be read.
Nuvek::GateResult Nuvek::handle_read() {
    const std::uint16_t handle = cpu_.reg16(Reg::BX), count = cpu_.reg16(Reg::CX);
    const std::uint16_t ds = cpu_.reg16(Reg::DS), dx = cpu_.reg16(Reg::DX);
    auto give = [&](const std::vector<std::uint8_t>& bytes, std::size_t n) {
        for (std::size_t i = 0; i < n; ++i) far_write8(ds, static_cast<std::uint16_t>(dx + i), bytes[i]);
        cpu_.set_reg16(Reg::AX, static_cast<std::uint16_t>(n));
        set_caller_carry(false);
        return GateResult::Done;
    };
    if (handle > 4) return fail(dos_error::INVALID_HANDLE);
    if (handle == 4) return fail(dos_error::ACCESS_DENIED);
    if (count == 0) return give({}, 0);
    if (handle == 3) {
        std::vector<std::uint8_t>& got = pending_.line;
        while (got.size() < count && (got.empty() || got.back() != CR)) {
            const int c = peek_console();
            if (c < 0) return GateResult::Wait;
            got.push_back(take_console());
        }
        return give(got, got.size());
    }
    if (con_line_.empty()) {
        GateResult r = GateResult::Done;
        if (!edit_line(CON_LINE_CAPACITY, &r)) return r;
        if (!pending_.lf_sent) {
            pending_.lf_sent = true;
            queue_output("\n");
        }
        if (!drain_output()) return GateResult::Wait;
        if (!pending_.line.empty() && pending_.line[0] == CTRL_Z) return give({}, 0);
        con_line_ = pending_.line;
        con_line_.push_back(CR);
        con_line_.push_back(LF);
    }
    const std::size_t n = std::min<std::size_t>(count, con_line_.size());
    std::vector<std::uint8_t> part(con_line_.begin(), con_line_.begin() + static_cast<std::ptrdiff_t>(n));
    con_line_.erase(con_line_.begin(), con_line_.begin() + static_cast<std::ptrdiff_t>(n));
    return give(part, n);
}

// 40h: CX bytes from DS:DX; handles 0-2 (CON) and 3 (AUX) are the serial line. There is no
// printer on the board: PRN refuses.
Nuvek::GateResult Nuvek::handle_write() {
    const std::uint16_t handle = cpu_.reg16(Reg::BX);
    if (handle <= 3) {
        return console_write(cpu_.reg16(Reg::CX), cpu_.reg16(Reg::DS), cpu_.reg16(Reg::DX));
    }
    if (handle == 4) {
        report_once("40/prn", "NUVEK: the board has no printer: writes to PRN (handle 4) fail with access denied");
        return fail(dos_error::ACCESS_DENIED);
    }
    return fail(dos_error::INVALID_HANDLE);
}

}  // namespace exboard
