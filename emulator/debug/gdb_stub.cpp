#include "debug/gdb_stub.h"


#include <cstdio>

#include "board/history.h"
#include "debug/gdb_packet.h"
#include "debug/monitor.h"
#include "debug/nuvek_elf.h"
#include "machine/cpu.h"

namespace exboard {

using gdb::from_hex;
using gdb::hex_le;
using gdb::parse_hex;
using gdb::to_hex;

namespace {

constexpr int SIGNAL_INT = 2, SIGNAL_TRAP = 5;

// gdb's i386 numbering: the general registers, EIP, EFLAGS, the six segment registers.
constexpr Reg GDB_REGS[16] = {Reg::EAX, Reg::ECX, Reg::EDX, Reg::EBX,
                             Reg::ESP, Reg::EBP, Reg::ESI, Reg::EDI,
                             Reg::EIP, Reg::EFLAGS, Reg::CS, Reg::SS,
                             Reg::DS, Reg::ES, Reg::FS, Reg::GS};
constexpr unsigned REG_ESP = 4, REG_EBP = 5, REG_EIP = 8, REG_EFLAGS = 9, REG_CS = 10;
constexpr unsigned FIRST_X87 = 16, FIRST_X87_CONTROL = 24;
// After the i386 set: IP and FLAGS as the 8086 has them. FLAGS goes to gdb as 32 bits, its
// upper half zero: gdb assigns a number to a register of flags only from a value of the same
// size, and its numbers are 32 bits (`set $flags = 0x203` would be an invalid cast).
constexpr unsigned REG_IP = 32, REG_FLAGS = 33;

unsigned register_size(unsigned n) {
    if (n == REG_IP) return 2;
    return n >= FIRST_X87 && n < FIRST_X87_CONTROL ? 10 : 4;
}

std::string error(int code) {
    char b[8];
    std::snprintf(b, sizeof b, "E%02x", code & 0xFF);
    return b;
}
// Error numbers in the replies (gdb shows only that there was an error).
constexpr int E_SYNTAX = 0x01, E_RANGE = 0x0e, E_NOT_SUPPORTED = 0x16;

bool starts_with(const std::string& s, const char* prefix) { return s.rfind(prefix, 0) == 0; }

std::string hex_number(std::uint64_t v) {
    char b[24];
    std::snprintf(b, sizeof b, "%llx", static_cast<unsigned long long>(v));
    return b;
}

// "ADDR,LEN" with an optional tail after `stop` (':' for M and X).
bool address_length(const std::string& text, std::uint64_t& address, std::uint64_t& length, std::string* tail) {
    const auto comma = text.find(',');
    if (comma == std::string::npos) return false;
    std::string len_text = text.substr(comma + 1);
    if (tail) {
        const auto colon = len_text.find(':');
        if (colon == std::string::npos) return false;
        *tail = len_text.substr(colon + 1);
        len_text.resize(colon);
    }
    return parse_hex(text.substr(0, comma), address) && parse_hex(len_text, length);
}

// The flag bits of FLAGS as gdb draws them; EFLAGS's view adds bit 1 (always set) and NT.
std::string flag_fields(bool eflags) {
    struct Field { const char* name; int bit; bool eflags_only; };
    static const Field fields[] = {{"CF", 0, false}, {"", 1, true},  {"PF", 2, false}, {"AF", 4, false},
                                   {"ZF", 6, false}, {"SF", 7, false}, {"TF", 8, false}, {"IF", 9, false},
                                   {"DF", 10, false}, {"OF", 11, false}, {"NT", 14, true}};
    std::string x;
    for (const Field& f : fields) {
        if (f.eflags_only && !eflags) continue;
        const std::string bit = std::to_string(f.bit);
        x += std::string("      <field name=\"") + f.name + "\" start=\"" + bit + "\" end=\"" + bit + "\"/>\n";
    }
    return x;
}

}  // namespace

GdbStub::GdbStub(Board& board, AddressView& view, Monitor& monitor) : board_(board), view_(view), monitor_(monitor) {}

const std::string& GdbStub::target_xml() {
    static const std::string xml = [] {
        std::string x =
            "<?xml version=\"1.0\"?>\n"
            "<!DOCTYPE target SYSTEM \"gdb-target.dtd\">\n"
            "<target version=\"1.0\">\n"
            "  <architecture>i8086</architecture>\n"
            "  <feature name=\"org.gnu.gdb.i386.core\">\n"
            "    <flags id=\"i386_eflags\" size=\"4\">\n" +
            flag_fields(true) + "    </flags>\n";
        const char* general[] = {"eax", "ecx", "edx", "ebx", "esp", "ebp", "esi", "edi"};
        const char* types[] = {"int32", "int32", "int32", "int32", "data_ptr", "data_ptr", "int32", "int32"};
        for (int i = 0; i < 8; ++i)
            x += std::string("    <reg name=\"") + general[i] + "\" bitsize=\"32\" type=\"" + types[i] + "\" regnum=\"" +
                 std::to_string(i) + "\"/>\n";
        x += "    <reg name=\"eip\" bitsize=\"32\" type=\"code_ptr\" regnum=\"8\"/>\n"
             "    <reg name=\"eflags\" bitsize=\"32\" type=\"i386_eflags\" regnum=\"9\"/>\n";
        const char* segments[] = {"cs", "ss", "ds", "es", "fs", "gs"};
        for (int i = 0; i < 6; ++i)
            x += std::string("    <reg name=\"") + segments[i] + "\" bitsize=\"32\" type=\"int32\" regnum=\"" +
                 std::to_string(10 + i) + "\"/>\n";
        // The board has no FPU; gdb's i386 support wants these all the same.
        for (int i = 0; i < 8; ++i)
            x += "    <reg name=\"st" + std::to_string(i) + "\" bitsize=\"80\" type=\"i387_ext\" regnum=\"" +
                 std::to_string(16 + i) + "\"/>\n";
        const char* control[] = {"fctrl", "fstat", "ftag", "fiseg", "fioff", "foseg", "fooff", "fop"};
        for (int i = 0; i < 8; ++i)
            x += std::string("    <reg name=\"") + control[i] + "\" bitsize=\"32\" type=\"int\" group=\"float\" regnum=\"" +
                 std::to_string(24 + i) + "\"/>\n";
        x += "  </feature>\n";
        // What a real-mode programmer reads: IP in CS (the PC is CS*16+IP in the view) and
        // the 16-bit FLAGS. gdb's i386 support already gives ax, bx, ... as views of eax, ...
        x += "  <feature name=\"org.exboard.real-mode\">\n"
             "    <flags id=\"i8086_flags\" size=\"4\">\n" +
             flag_fields(false) + "    </flags>\n"
             "    <reg name=\"ip\" bitsize=\"16\" type=\"uint16\" regnum=\"32\" group=\"general\"/>\n"
             "    <reg name=\"flags\" bitsize=\"32\" type=\"i8086_flags\" regnum=\"33\" group=\"general\"/>\n"
             "  </feature>\n</target>\n";
        return x;
    }();
    return xml;
}

std::string GdbStub::read_register(unsigned n) const {
    const Cpu& cpu = board_.cpu();
    if (n == REG_IP) return hex_le(cpu.ip(), 2);
    if (n == REG_FLAGS) return hex_le(cpu.flags(), 4);
    if (n >= FIRST_X87) return std::string(register_size(n) * 2, '0');
    std::uint32_t v = n >= REG_CS ? cpu.reg16(GDB_REGS[n]) : cpu.reg32(GDB_REGS[n]);
    const std::uint32_t program_segment = view_.segment_base >> 4;
    if (n == REG_EIP) {
        v = view_.from_linear(real_linear(cpu.cs(), cpu.ip()));
    } else if ((n == REG_ESP || n == REG_EBP) && (view_.linear || cpu.reg16(Reg::SS) != program_segment)) {
        v = view_.from_linear(real_linear(cpu.reg16(Reg::SS), static_cast<std::uint16_t>(v)));
    }
    return hex_le(v, 4);
}

std::string GdbStub::read_registers() const {
    std::string s;
    for (unsigned n = 0; n < REGISTER_COUNT; ++n) s += read_register(n);
    return s;
}

bool GdbStub::write_register(unsigned n, const std::vector<std::uint8_t>& bytes) {
    const bool ok = set_register(n, bytes);
    if (ok && history_ && n < FIRST_X87) history_->registers_written();
    return ok;
}

bool GdbStub::set_register(unsigned n, const std::vector<std::uint8_t>& bytes) {
    if (n >= REGISTER_COUNT || bytes.size() != register_size(n)) return false;
    Cpu& cpu = board_.cpu();
    if (n == REG_IP) {
        cpu.jump(cpu.cs(), static_cast<std::uint16_t>(bytes[0] | bytes[1] << 8));
        return true;
    }
    if (n == REG_FLAGS) {
        // FLAGS has 16 bits: a value beyond them is refused, not cut.
        if (bytes[2] != 0 || bytes[3] != 0) return false;
        cpu.set_flags(static_cast<std::uint16_t>(bytes[0] | bytes[1] << 8));
        return true;
    }
    if (n >= FIRST_X87) return true;   // no FPU: nothing to keep
    const std::uint32_t v = bytes[0] | bytes[1] << 8 | bytes[2] << 16 | static_cast<std::uint32_t>(bytes[3]) << 24;
    const std::uint32_t program_segment = view_.segment_base >> 4;
    if (n == REG_EIP) {
        // A PC in the view: an offset in the present CS when it falls in it, else CS moves there.
        const std::uint32_t linear = view_.to_linear(v);
        const std::uint32_t cs_base = segment_base(cpu.cs());
        if (linear >= cs_base && linear - cs_base < 0x10000) cpu.jump(cpu.cs(), static_cast<std::uint16_t>(linear - cs_base));
        else if (linear < Cpu::MEMORY_SIZE) cpu.jump(static_cast<std::uint16_t>(linear >> 4), static_cast<std::uint16_t>(linear & 0xF));
        else return false;
        return true;
    }
    if ((n == REG_ESP || n == REG_EBP) && (view_.linear || cpu.reg16(Reg::SS) != program_segment)) {
        const std::uint32_t ss_base = segment_base(cpu.reg16(Reg::SS));
        cpu.set_reg32(GDB_REGS[n], (view_.to_linear(v) - ss_base) & 0xFFFF);
        return true;
    }
    if (n == REG_EFLAGS) {
        cpu.set_flags(static_cast<std::uint16_t>(v));
        return true;
    }
    if (n >= REG_CS) cpu.set_reg16(GDB_REGS[n], static_cast<std::uint16_t>(v));
    else cpu.set_reg32(GDB_REGS[n], v);
    return true;
}

std::string GdbStub::read_memory(std::uint64_t address, std::uint64_t length) const {
    if (length > PACKET_SIZE / 2) length = PACKET_SIZE / 2;
    const std::uint32_t linear = view_.to_linear(address);
    if (linear >= Cpu::MEMORY_SIZE) return error(E_RANGE);
    // A read that runs past the end of memory gives what there is.
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(length, Cpu::MEMORY_SIZE - linear));
    const std::vector<std::uint8_t> bytes = board_.read_memory(linear, n);
    return to_hex(bytes.data(), bytes.size());
}

std::string GdbStub::write_memory(std::uint64_t address, const std::vector<std::uint8_t>& bytes) {
    const std::uint32_t linear = view_.to_linear(address);
    if (linear >= Cpu::MEMORY_SIZE || bytes.size() > Cpu::MEMORY_SIZE - linear) return error(E_RANGE);
    board_.write_memory(linear, bytes);
    return "OK";
}

std::string GdbStub::breakpoint(bool insert, const std::string& args) {
    // "TYPE,ADDR,KIND" (conditions after ';' are not supported and refused).
    if (args.size() < 2 || args[1] != ',' || args.find(';') != std::string::npos) return error(E_SYNTAX);
    const int type = args[0] - '0';
    std::uint64_t address = 0, kind = 0;
    if (type < 0 || type > 4 || !address_length(args.substr(2), address, kind, nullptr)) return error(E_SYNTAX);
    const std::uint32_t linear = view_.to_linear(address);
    if (linear >= Cpu::MEMORY_SIZE) return error(E_RANGE);
    if (type <= 1) {
        int& count = breakpoints_[linear];
        if (insert) {
            if (count++ == 0) board_.add_breakpoint(linear);
        } else if (count > 0 && --count == 0) {
            board_.remove_breakpoint(linear);
            breakpoints_.erase(linear);
        } else if (count == 0) {
            breakpoints_.erase(linear);
        }
        return "OK";
    }
    // Watchpoints: `kind` is the length in bytes.
    if (kind == 0 || kind > Cpu::MEMORY_SIZE - linear) return error(E_RANGE);
    const auto key = std::make_tuple(type, linear, static_cast<std::uint32_t>(kind));
    if (insert) {
        if (watchpoints_.count(key)) return "OK";
        const Board::WatchKind wk = type == 2 ? Board::WatchKind::Write : type == 3 ? Board::WatchKind::Read : Board::WatchKind::Access;
        watchpoints_[key] = board_.add_watchpoint(linear, static_cast<std::uint32_t>(kind), wk);
    } else {
        auto it = watchpoints_.find(key);
        if (it != watchpoints_.end()) {
            board_.remove_watchpoint(it->second);
            watchpoints_.erase(it);
        }
    }
    return "OK";
}

void GdbStub::forget_all() {
    for (const auto& [linear, count] : breakpoints_)
        if (count > 0) board_.remove_breakpoint(linear);
    breakpoints_.clear();
    for (const auto& [key, handle] : watchpoints_) board_.remove_watchpoint(handle);
    watchpoints_.clear();
    // The board runs on from the present, not from where gdb left it in the past.
    if (history_ && history_->in_past()) history_->to_present();
}

std::string GdbStub::stop_reply(const DebugStop& why) const {
    // NUVEK's symbols moved (the view changed since gdb read the list): gdb reads it again.
    const std::string library = !listed_library_.empty() && listed_library_ != nuvek_elf_name(view_) ? "library:;" : "";
    return library.empty() ? stop_reply_text(why) : stop_reply_text(why).insert(3, library);
}

std::string GdbStub::stop_reply_text(const DebugStop& why) const {
    char b[64];
    if (why.why == DebugStop::Why::Requested) {
        std::snprintf(b, sizeof b, "T%02xthread:01;", SIGNAL_INT);
        return b;
    }
    if (why.why == DebugStop::Why::Watchpoint) {
        // The watchpoint the access fell in; gdb matches the address against its own list.
        std::uint32_t at = why.linear;
        const char* kind = why.write ? "watch" : "rwatch";
        for (const auto& [key, handle] : watchpoints_) {
            const auto [type, begin, length] = key;
            if (why.linear + why.size <= begin || why.linear >= begin + length) continue;
            if (why.write ? type == 3 : type == 2) continue;
            at = std::max(why.linear, begin);
            if (type == 4) kind = "awatch";
            break;
        }
        std::snprintf(b, sizeof b, "T%02x%s:%x;thread:01;", SIGNAL_TRAP, kind, view_.from_linear(at));
        return b;
    }
    std::snprintf(b, sizeof b, "T%02xthread:01;", SIGNAL_TRAP);
    return b;
}

std::string GdbStub::libraries_xml() const {
    const NuvekElf nuvek = nuvek_elf(view_);
    listed_library_ = nuvek.name;
    char b[256];
    std::snprintf(b, sizeof b,
                  "<library-list>\n"
                  "  <library name=\"%s\"><section address=\"0x%x\"/><section address=\"0x%x\"/></library>\n"
                  "</library-list>\n",
                  nuvek.name.c_str(), nuvek.code_address, nuvek.data_address);
    return b;
}

std::string GdbStub::xfer(const std::string& packet) const {
    // qXfer:features:read:ANNEX:OFFSET,LENGTH, qXfer:libraries:read::OFFSET,LENGTH
    const bool libraries = starts_with(packet, "qXfer:libraries:read:");
    const std::string prefix = libraries ? "qXfer:libraries:read:" : "qXfer:features:read:";
    const std::string rest = packet.substr(prefix.size());
    const auto colon = rest.find(':');
    if (colon == std::string::npos) return error(E_SYNTAX);
    if (rest.substr(0, colon) != (libraries ? "" : "target.xml")) return error(0);
    std::uint64_t offset = 0, length = 0;
    if (!address_length(rest.substr(colon + 1), offset, length, nullptr)) return error(E_SYNTAX);
    // The list is made afresh when gdb starts reading it (offset 0), and read on from there.
    if (libraries && (offset == 0 || libraries_.empty())) libraries_ = libraries_xml();
    const std::string& xml = libraries ? libraries_ : target_xml();
    if (offset >= xml.size()) return "l";
    length = std::min<std::uint64_t>(length, PACKET_SIZE - 2);
    const std::string part = xml.substr(static_cast<std::size_t>(offset), static_cast<std::size_t>(length));
    return (offset + part.size() >= xml.size() ? "l" : "m") + part;
}

std::string GdbStub::resume_packet(const std::string& packet, bool& resumed) {
    // c[ADDR], s[ADDR], Csig[;ADDR], Ssig[;ADDR], vCont;ACTION[:thread]...
    resumed = false;
    char action = 0;
    std::string address;
    if (packet[0] == 'c' || packet[0] == 's') {
        action = packet[0];
        address = packet.substr(1);
    } else if (packet[0] == 'C' || packet[0] == 'S') {
        action = static_cast<char>(packet[0] - 'A' + 'a');
        std::uint64_t sig = 0;
        const auto semi = packet.find(';');
        if (!parse_hex(packet.substr(1, semi == std::string::npos ? std::string::npos : semi - 1), sig)) return error(E_SYNTAX);
        if (semi != std::string::npos) address = packet.substr(semi + 1);
    } else {
        // vCont: the first action names what this (only) thread does.
        const std::string actions = packet.substr(5);   // after "vCont"
        if (actions.size() < 2 || actions[0] != ';') return error(E_SYNTAX);
        const char a = actions[1];
        if (a == 'c' || a == 'C') action = 'c';
        else if (a == 's' || a == 'S') action = 's';
        else return error(E_NOT_SUPPORTED);
    }
    // A step in the past goes one instruction along the run that happened; a continue
    // retraces it up to the present (stopping at a breakpoint on the way) and runs on.
    if (action == 's' && address.empty() && history_ && history_->in_past()) {
        history_->step_forward();
        return stop_reply(board_.hold_reason());
    }
    if (!address.empty()) {
        std::uint64_t at = 0;
        if (!parse_hex(address, at)) return error(E_SYNTAX);
        std::vector<std::uint8_t> bytes = {static_cast<std::uint8_t>(at), static_cast<std::uint8_t>(at >> 8),
                                           static_cast<std::uint8_t>(at >> 16), static_cast<std::uint8_t>(at >> 24)};
        if (!write_register(REG_EIP, bytes)) return error(E_RANGE);
    }
    // A continue from the past first goes along the run that happened, up to the present; a
    // breakpoint on the way is where it stops.
    if (action == 'c' && history_ && history_->in_past() && history_->catch_up()) return stop_reply(board_.hold_reason());
    // A step of the program's INT 21h or INT 20h goes over the DOS service, as over a call:
    // NUVEK's code has no symbols or frames gdb could step through.
    if (action != 's' || !board_.resume_over_dos_call()) board_.resume(action == 's');
    resumed = true;
    return "";
}

std::string GdbStub::reverse(bool step) {
    const bool moved = step ? history_->step_back() : history_->continue_back();
    if (!moved) {
        // gdb says "No more reverse-execution history." and shows where the board is.
        char b[48];
        std::snprintf(b, sizeof b, "T%02xreplaylog:begin;thread:01;", SIGNAL_TRAP);
        return b;
    }
    return stop_reply(board_.hold_reason());
}

std::string GdbStub::host_io(const std::string& packet) {
    // gdb reads NUVEK's symbol file through these; there is no other file to open. Replies
    // are "Fresult[,errno][;data]" with gdb's own errno numbers.
    constexpr int FILEIO_ENOENT = 2, FILEIO_EBADF = 9, FILEIO_EACCES = 13, FILEIO_EINVAL = 22, FILEIO_EMFILE = 24;
    auto fail = [](int e) {
        char b[16];
        std::snprintf(b, sizeof b, "F-1,%x", e);
        return std::string(b);
    };
    const std::string op = packet.substr(6, packet.find(':', 6) == std::string::npos ? std::string::npos : packet.find(':', 6) - 6);
    const std::string args = packet.size() > 6 + op.size() + 1 ? packet.substr(6 + op.size() + 1) : "";
    std::vector<std::string> a;
    for (std::size_t from = 0;;) {
        const auto comma = args.find(',', from);
        a.push_back(args.substr(from, comma == std::string::npos ? std::string::npos : comma - from));
        if (comma == std::string::npos) break;
        from = comma + 1;
    }
    auto number = [&](std::size_t i, std::uint64_t& v) { return i < a.size() && parse_hex(a[i], v); };
    auto open_file = [&](std::uint64_t fd) -> const std::string* {
        auto it = files_.find(static_cast<int>(fd));
        return it == files_.end() ? nullptr : &it->second;
    };
    if (op == "setfs") return "F0";   // one file system: the board's
    if (op == "open") {
        std::vector<std::uint8_t> name_bytes;
        std::uint64_t flags = 0;
        if (a.size() != 3 || !from_hex(a[0], name_bytes) || !number(1, flags)) return fail(FILEIO_EINVAL);
        if ((flags & 3) != 0) return fail(FILEIO_EACCES);   // read only
        if (std::string(name_bytes.begin(), name_bytes.end()) != nuvek_elf_name(view_)) return fail(FILEIO_ENOENT);
        if (files_.size() >= MAX_OPEN_FILES) return fail(FILEIO_EMFILE);
        int fd = FIRST_FD;   // the lowest free one, as a system gives
        while (files_.count(fd)) ++fd;
        files_[fd] = nuvek_elf(view_).bytes;
        return "F" + hex_number(static_cast<std::uint64_t>(fd));
    }
    if (op == "close") {
        std::uint64_t fd = 0;
        if (!number(0, fd) || !open_file(fd)) return fail(FILEIO_EBADF);
        files_.erase(static_cast<int>(fd));
        return "F0";
    }
    if (op == "pread") {
        std::uint64_t fd = 0, count = 0, offset = 0;
        if (!number(0, fd) || !number(1, count) || !number(2, offset)) return fail(FILEIO_EINVAL);
        const std::string* f = open_file(fd);
        if (!f) return fail(FILEIO_EBADF);
        // Escaped binary data in a reply gdb takes whole: at most half the packet's size.
        count = std::min<std::uint64_t>(count, PACKET_SIZE / 2);
        const std::string part = offset >= f->size() ? "" : f->substr(static_cast<std::size_t>(offset), static_cast<std::size_t>(count));
        return "F" + hex_number(part.size()) + ";" + part;
    }
    if (op == "fstat") {
        std::uint64_t fd = 0;
        if (!number(0, fd) || !open_file(fd)) return fail(FILEIO_EBADF);
        // gdb's struct stat: big-endian, dev ino mode nlink uid gid rdev (4 bytes each), size
        // blksize blocks (8 each), atime mtime ctime (4 each).
        std::string st;
        auto be = [&](std::uint64_t v, int bytes) {
            for (int i = bytes - 1; i >= 0; --i) st.push_back(static_cast<char>(v >> (8 * i)));
        };
        be(0, 4);
        be(static_cast<std::uint64_t>(fd), 4);
        be(0100444, 4);   // a regular file, read only
        be(1, 4);
        be(0, 4);
        be(0, 4);
        be(0, 4);
        be(open_file(fd)->size(), 8);
        be(512, 8);
        be((open_file(fd)->size() + 511) / 512, 8);
        be(0, 4);
        be(0, 4);
        be(0, 4);
        return "F" + hex_number(st.size()) + ";" + st;
    }
    return "";   // unlink, readlink and the rest: not supported
}

void GdbStub::set_history(BoardHistory* history) {
    history_ = history;
    if (history_)
        history_->on_notice([this](const std::string& line) {
            if (notices_.size() < 4096) notices_ += "exboard: " + line + "\n";
        });
}

GdbStub::Result GdbStub::handle(const std::string& packet) {
    Result r;
    if (packet.empty()) {
        r.reply = "";
        return r;
    }
    try {
        const char c = packet[0];
        if (c == '?') {
            r.reply = stop_reply(board_.hold_reason());
        } else if (c == 'g') {
            r.reply = read_registers();
        } else if (c == 'G') {
            std::vector<std::uint8_t> bytes;
            if (!from_hex(packet.substr(1), bytes)) {
                r.reply = error(E_SYNTAX);
                return r;
            }
            std::size_t at = 0;
            for (unsigned n = 0; n < REGISTER_COUNT && at + register_size(n) <= bytes.size(); ++n) {
                // IP and FLAGS are views of EIP and EFLAGS, sent back as gdb last read them: taken
                // after those, they would undo a new EIP or EFLAGS in the same packet.
                if (n != REG_IP && n != REG_FLAGS)
                    write_register(n, std::vector<std::uint8_t>(bytes.begin() + at, bytes.begin() + at + register_size(n)));
                at += register_size(n);
            }
            r.reply = "OK";
        } else if (c == 'p') {
            std::uint64_t n = 0;
            r.reply = parse_hex(packet.substr(1), n) && n < REGISTER_COUNT ? read_register(static_cast<unsigned>(n))
                                                                          : error(E_SYNTAX);
        } else if (c == 'P') {
            const auto eq = packet.find('=');
            std::uint64_t n = 0;
            std::vector<std::uint8_t> bytes;
            if (eq == std::string::npos || !parse_hex(packet.substr(1, eq - 1), n) || !from_hex(packet.substr(eq + 1), bytes) ||
                n >= REGISTER_COUNT || !write_register(static_cast<unsigned>(n), bytes))
                r.reply = error(E_SYNTAX);
            else
                r.reply = "OK";
        } else if (c == 'm') {
            std::uint64_t address = 0, length = 0;
            r.reply = address_length(packet.substr(1), address, length, nullptr) ? read_memory(address, length) : error(E_SYNTAX);
        } else if (c == 'M' || c == 'X') {
            std::uint64_t address = 0, length = 0;
            std::string data;
            std::vector<std::uint8_t> bytes;
            bool ok = address_length(packet.substr(1), address, length, &data);
            if (ok && c == 'M') {
                ok = from_hex(data, bytes);
            } else if (ok) {
                std::string raw;
                ok = gdb::unescape(data, raw);
                bytes.assign(raw.begin(), raw.end());
            }
            if (!ok || bytes.size() != length) r.reply = error(E_SYNTAX);
            else if (length == 0) r.reply = "OK";   // gdb's probe for X
            else r.reply = write_memory(address, bytes);
        } else if (c == 'Z' || c == 'z') {
            r.reply = breakpoint(c == 'Z', packet.substr(1));
        } else if (c == 'c' || c == 's' || c == 'C' || c == 'S' || starts_with(packet, "vCont;")) {
            bool resumed = false;
            const std::string e = resume_packet(packet, resumed);
            // A step in the past is answered at once, with its stop.
            if (resumed) r.after = After::Resume;
            else r.reply = e;
        } else if ((packet == "bs" || packet == "bc") && history_) {
            r.reply = reverse(packet == "bs");
        } else if (packet == "vCont?") {
            r.reply = "vCont;c;C;s;S";
        } else if (c == 'D') {
            r.after = After::Detach;
            r.reply = "OK";
        } else if (c == 'k') {
            r.after = After::Kill;
        } else if (starts_with(packet, "vKill")) {
            r.after = After::Kill;
            r.reply = "OK";
        } else if (starts_with(packet, "qSupported")) {
            char b[128];
            std::snprintf(b, sizeof b, "PacketSize=%zx;qXfer:features:read+;qXfer:libraries:read+", PACKET_SIZE);
            r.reply = b;
            if (history_) *r.reply += ";ReverseStep+;ReverseContinue+";
        } else if (starts_with(packet, "qXfer:features:read:") || starts_with(packet, "qXfer:libraries:read:")) {
            r.reply = xfer(packet);
        } else if (starts_with(packet, "vFile:")) {
            r.reply = host_io(packet);
        } else if (starts_with(packet, "qRcmd,")) {
            std::vector<std::uint8_t> bytes;
            if (!from_hex(packet.substr(6), bytes)) {
                r.reply = error(E_SYNTAX);
            } else {
                std::string out = monitor_.run(std::string(bytes.begin(), bytes.end()));
                if (out.empty()) r.reply = "OK";
                else r.reply = to_hex(out);
            }
        } else if (packet == "qAttached" || starts_with(packet, "qAttached:")) {
            r.reply = "1";   // detaching lets the board run on
        } else if (packet == "qC") {
            r.reply = "QC01";
        } else if (packet == "qfThreadInfo") {
            r.reply = "m01";
        } else if (packet == "qsThreadInfo") {
            r.reply = "l";
        } else if (c == 'H' || c == 'T') {
            r.reply = "OK";   // one thread: every thread is it
        } else if (packet == "qSymbol::") {
            r.reply = "OK";
        } else {
            r.reply = "";   // not supported
        }
    } catch (const std::exception&) {
        // A request the board refuses (memory outside the 1 MiB and the like).
        r.after = After::Reply;
        r.reply = error(E_RANGE);
    }
    return r;
}

}  // namespace exboard
