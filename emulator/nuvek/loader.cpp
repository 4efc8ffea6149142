// Boot and program loading: the vector table, the resident code, the memory arena, the PSP
// and the environment, then a .COM image or an MZ executable.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>

#include "devices/uart16450.h"
#include "machine/cpu.h"
#include "nuvek/loader.h"
#include "nuvek/mz.h"
#include "nuvek/nuvek.h"
#include "nuvek/resident.h"

namespace exboard {

Nuvek::Nuvek(Cpu& cpu, IoBus& bus, Host host) : cpu_(cpu), bus_(bus), host_(std::move(host)) { psp_ = PSP_SEGMENT; }

void Nuvek::boot() {
    // Booted again (a restart): no service half done, nothing left of the last program.
    exit_status_ = termination_type_ = 0;
    pending_ = Pending{};
    out_.clear();
    out_done_ = 0;
    con_line_.clear();
    break_sp_ = child_status_ = 0;
    std::vector<std::uint8_t> img = resident::image();
    cpu_.write(linear(0), img.data(), img.size());

    for (unsigned v = 0; v < 256; ++v) boot_vectors_[v] = {SEGMENT, resident::IRET_STUB};
    for (unsigned v = 0x08; v <= 0x0F; ++v) boot_vectors_[v] = {SEGMENT, resident::IRQ_EOI_STUB};
    boot_vectors_[0x08] = {SEGMENT, resident::TIMER_HANDLER};
    boot_vectors_[0x0C] = {SEGMENT, resident::CONSOLE_RX_HANDLER};
    boot_vectors_[0x1C] = {SEGMENT, resident::USER_TICK};
    boot_vectors_[0x20] = {SEGMENT, resident::EXIT_ENTRY};
    boot_vectors_[0x21] = {SEGMENT, resident::DOS_ENTRY};
    boot_vectors_[0x22] = {SEGMENT, resident::EXIT_ENTRY};
    boot_vectors_[0x23] = {SEGMENT, resident::DEFAULT_BREAK};
    boot_vectors_[0x24] = {SEGMENT, resident::CRITICAL_ERROR};
    for (unsigned v = 0; v < 256; ++v) {
        cpu_.write16(v * 4u, boot_vectors_[v].offset);
        cpu_.write16(v * 4u + 2, boot_vectors_[v].segment);
    }
    pending_ = Pending{};
    waiting_calls_.clear();
    out_.clear();
    out_done_ = 0;
    con_line_.clear();
    exit_status_ = 0;
    termination_type_ = 0;

    const Origin o = Origin::Console;
    // The tick: the count alone, LSB then MSB, into counter 0's running square wave, which
    // takes it at its next rise. A control word first would restart the wave with its output
    // high, a spurious tick at once.
    bus_.out(TIMER_PORT, 1, host_.tick_count & 0xFF, o);
    bus_.out(TIMER_PORT, 1, host_.tick_count >> 8, o);
    // The console: 8N1 at divisor 13, receive interrupt on, a stale byte discarded.
    using U = Uart16450;
    constexpr std::uint8_t LCR_8N1 = 0x03;   // 8 data bits, no parity, 1 stop bit
    bus_.out(CONSOLE_PORT + U::LCR, 1, U::LCR_DLAB, o);
    bus_.out(CONSOLE_PORT + U::DLL, 1, CONSOLE_DIVISOR & 0xFF, o);
    bus_.out(CONSOLE_PORT + U::DLM, 1, CONSOLE_DIVISOR >> 8, o);
    bus_.out(CONSOLE_PORT + U::LCR, 1, LCR_8N1, o);
    bus_.out(CONSOLE_PORT + U::IER, 1, U::IER_RDA, o);
    bus_.in(CONSOLE_PORT + U::RBR, 1, o);
    // The PIC: only the timer (IRQ0) and the console (IRQ4) let through.
    constexpr std::uint8_t IRQ_TIMER = 1u << 0, IRQ_CONSOLE = 1u << 4;
    bus_.out(PIC_PORT + 1, 1, static_cast<std::uint8_t>(~(IRQ_TIMER | IRQ_CONSOLE)), o);
}

void Nuvek::write_mcb(std::uint16_t seg, char kind, std::uint16_t owner, std::uint16_t size, const char* name) {
    std::uint8_t mcb[16] = {};
    mcb[0] = static_cast<std::uint8_t>(kind);
    mcb[1] = static_cast<std::uint8_t>(owner);
    mcb[2] = static_cast<std::uint8_t>(owner >> 8);
    mcb[3] = static_cast<std::uint8_t>(size);
    mcb[4] = static_cast<std::uint8_t>(size >> 8);
    for (int i = 0; name && name[i] && i < 8; ++i) mcb[8 + i] = static_cast<std::uint8_t>(name[i]);
    cpu_.write(segment_base(seg), mcb, sizeof mcb);
}

// The arena: NUVEK's own block, the environment, the program's block of `program_paragraphs`
// (PSP included) and, when that is not all, the free rest.
void Nuvek::build_arena(std::uint16_t program_paragraphs) {
    blocks_valid_ = false;   // a new chain: the index is read again at the next call
    const std::uint16_t env_mcb = ENV_SEGMENT - 1, program_mcb = PSP_SEGMENT - 1;
    write_mcb(FIRST_MCB, 'M', SYSTEM_OWNER, static_cast<std::uint16_t>(env_mcb - FIRST_MCB - 1), "SC");
    write_mcb(env_mcb, 'M', PSP_SEGMENT, ENV_PARAGRAPHS, nullptr);
    const std::uint16_t all = MEMORY_TOP_SEGMENT - PSP_SEGMENT;
    if (program_paragraphs >= all) {
        write_mcb(program_mcb, 'Z', PSP_SEGMENT, all, nullptr);
    } else {
        write_mcb(program_mcb, 'M', PSP_SEGMENT, program_paragraphs, nullptr);
        write_mcb(static_cast<std::uint16_t>(PSP_SEGMENT + program_paragraphs), 'Z', 0,
                  static_cast<std::uint16_t>(all - program_paragraphs - 1), nullptr);
    }
}

void Nuvek::write_environment(const std::string& dos_name) {
    std::vector<std::uint8_t> env(ENV_PARAGRAPHS * 16u, 0);
    std::string text = std::string("PATH=A:\\") + '\0' + '\0' + '\x01' + '\0' + "A:\\" + dos_name;
    if (text.size() > env.size() - 1) text.resize(env.size() - 1);
    std::memcpy(env.data(), text.data(), text.size());
    cpu_.write(segment_base(ENV_SEGMENT), env.data(), env.size());
}

void Nuvek::write_psp(std::uint16_t psp, std::uint16_t memory_end, const std::string& dos_name) {
    std::uint8_t p[0x100] = {};
    auto put16 = [&](unsigned at, std::uint16_t v) {
        p[at] = static_cast<std::uint8_t>(v);
        p[at + 1] = static_cast<std::uint8_t>(v >> 8);
    };
    p[0x00] = 0xCD;  // int 20h: a program that returns from its entry point ends here
    p[0x01] = 0x20;
    put16(0x02, memory_end);
    // The terminate, Ctrl-C and critical-error vectors as they were at the start.
    for (unsigned i = 0; i < 3; ++i) {
        put16(0x0A + 4 * i, boot_vectors_[0x22 + i].offset);
        put16(0x0C + 4 * i, boot_vectors_[0x22 + i].segment);
    }
    put16(0x16, psp);  // its own parent, as the first program is
    // The handle table: 0-2 CON, 3 AUX, 4 PRN, the rest closed.
    const std::uint8_t jft[5] = {1, 1, 1, 0, 2};
    std::memset(p + 0x18, 0xFF, 20);
    std::memcpy(p + 0x18, jft, sizeof jft);
    put16(0x2C, ENV_SEGMENT);
    put16(0x32, 20);
    put16(0x34, 0x18);
    put16(0x36, psp);
    p[0x50] = 0xCD;  // int 21h; retf: DOS's far-call entry
    p[0x51] = 0x21;
    p[0x52] = 0xCB;
    std::memset(p + 0x5D, ' ', 11);  // two empty FCBs: no arguments
    std::memset(p + 0x6D, ' ', 11);
    p[0x80] = 0x00;  // empty command tail
    p[0x81] = 0x0D;
    p[PSP_CALL_TRAP] = 0xCD;  // the test harness's return trap
    p[PSP_CALL_TRAP + 1] = GATE_CALL_TRAP;
    cpu_.write(segment_base(psp), p, sizeof p);
    psp_ = psp;
    write_environment(dos_name);
}

void Nuvek::load(const std::vector<std::uint8_t>& image, const std::string& dos_name) {
    const std::uint32_t psp = segment_base(PSP_SEGMENT);
    // A .COM gets all free memory; its segment starts zeroed.
    std::vector<std::uint8_t> seg(0x10000, 0);
    std::copy(image.begin(), image.end(), seg.begin() + 0x100);
    cpu_.write(psp, seg.data(), seg.size());
    build_arena(MEMORY_TOP_SEGMENT - PSP_SEGMENT);
    write_psp(PSP_SEGMENT, MEMORY_TOP_SEGMENT, dos_name);

    for (Reg r : {Reg::DS, Reg::ES, Reg::SS}) cpu_.set_reg16(r, PSP_SEGMENT);
    for (Reg r : {Reg::EAX, Reg::EBX, Reg::ECX, Reg::EDX, Reg::ESI,
                  Reg::EDI, Reg::EBP})
        cpu_.set_reg32(r, 0);
    cpu_.set_reg32(Reg::ESP, 0xFFFE);  // the zero word at FFFE is already there
    cpu_.set_flags(Cpu::FLAG_IF);
    cpu_.jump(PSP_SEGMENT, 0x0100);
}

void Nuvek::load_exe(const ExeImage& exe, const std::string& dos_name) {
    build_arena(exe.block_paragraphs);
    write_psp(PSP_SEGMENT, static_cast<std::uint16_t>(PSP_SEGMENT + exe.block_paragraphs), dos_name);
    const std::uint16_t load = exe.load_segment;
    const std::uint32_t base = segment_base(load);
    if (!exe.module.empty()) cpu_.write(base, exe.module.data(), exe.module.size());
    for (const FarPtr& r : exe.relocations) {
        const std::uint32_t at = base + r.linear();
        cpu_.write16(at, static_cast<std::uint16_t>(cpu_.read16(at) + load));
    }
    cpu_.set_reg16(Reg::DS, PSP_SEGMENT);
    cpu_.set_reg16(Reg::ES, PSP_SEGMENT);
    cpu_.set_reg16(Reg::SS, static_cast<std::uint16_t>(load + exe.header.ss));
    for (Reg r : {Reg::EAX, Reg::EBX, Reg::ECX, Reg::EDX, Reg::ESI,
                  Reg::EDI, Reg::EBP})
        cpu_.set_reg32(r, 0);
    cpu_.set_reg32(Reg::ESP, exe.header.sp);
    cpu_.set_flags(Cpu::FLAG_IF);
    cpu_.jump(static_cast<std::uint16_t>(load + exe.header.cs), exe.header.ip);
}

// ---- Program files, as read from the host

namespace {
std::string describe_file_type(mode_t mode) {
    if (S_ISDIR(mode)) return "a directory";
    if (S_ISFIFO(mode)) return "a FIFO (named pipe)";
    if (S_ISCHR(mode)) return "a character device";
    if (S_ISBLK(mode)) return "a block device";
    if (S_ISSOCK(mode)) return "a socket";
    return "not a regular file";
}

struct FileCloser {
    int fd;
    ~FileCloser() { ::close(fd); }
};

// A program file's bytes; throws LoadError when it cannot be one (missing, not a regular
// file, empty, larger than any program the board can hold). Its type and size are looked at
// before anything is read: a FIFO would block, /dev/zero never ends, and a file of gigabytes
// would be read whole only to be refused.
std::vector<std::uint8_t> read_program_bytes(const std::string& path) {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0)
        throw LoadError("cannot open program " + path + ": " + std::strerror(errno));
    const auto refuse_type = [&path](mode_t mode) {
        if (S_ISDIR(mode)) throw LoadError("program " + path + " is a directory, not a program file");
        throw LoadError("program " + path + " is " + describe_file_type(mode) + ", not a regular file");
    };
    if (!S_ISREG(st.st_mode)) refuse_type(st.st_mode);
    // Non-blocking, so that a FIFO put in the file's place since the stat() cannot hang the open.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) throw LoadError("cannot read program " + path + ": " + std::strerror(errno));
    FileCloser closer{fd};
    if (::fstat(fd, &st) != 0) throw LoadError("cannot read program " + path + ": " + std::strerror(errno));
    if (!S_ISREG(st.st_mode)) refuse_type(st.st_mode);
    const auto size = static_cast<std::uint64_t>(st.st_size);
    if (size == 0) throw LoadError("program " + path + " is empty");

    const auto read_into = [&](std::uint8_t* to, std::size_t want) {
        std::size_t got = 0;
        while (got < want) {
            const ssize_t n = ::read(fd, to + got, want - got);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) throw LoadError("cannot read program " + path + ": " + std::strerror(errno));
            if (n == 0) break;
            got += static_cast<std::size_t>(n);
        }
        return got;
    };
    std::uint8_t magic[2] = {0, 0};
    const std::size_t magic_size = read_into(magic, size < 2 ? 1 : 2);
    const bool mz = magic_size == 2 && ((magic[0] == 'M' && magic[1] == 'Z') || (magic[0] == 'Z' && magic[1] == 'M'));
    const std::uint64_t limit = mz ? PROGRAM_FILE_MAX_SIZE : COM_MAX_SIZE;
    const auto too_large = [&](std::uint64_t bytes) {
        if (!mz)
            return LoadError("program " + path + " is " + std::to_string(bytes) +
                             " bytes; a .COM program can be at most 65280 bytes");
        return LoadError("program " + path + " is an MZ (.EXE) executable of " + std::to_string(bytes) +
                         " bytes; no program file larger than the board's 1 MiB of memory (1048576 bytes) "
                         "can be loaded");
    };
    if (size > limit) throw too_large(size);

    // At most one byte more than the limit, in case the file grew since its size was taken.
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(size) + 1);
    std::copy(magic, magic + magic_size, bytes.begin());
    const std::size_t got = magic_size + read_into(bytes.data() + magic_size, bytes.size() - magic_size);
    if (got > limit) throw too_large(got);
    bytes.resize(got);
    if (bytes.empty()) throw LoadError("program " + path + " is empty");
    return bytes;
}

void check_com_size(const std::string& path, std::size_t size) {
    if (size > COM_MAX_SIZE)
        throw LoadError("program " + path + " is " + std::to_string(size) +
                        " bytes; a .COM program can be at most 65280 bytes");
}
}  // namespace

std::vector<std::uint8_t> read_com_file(const std::string& path) {
    std::vector<std::uint8_t> image = read_program_bytes(path);
    if (is_mz(image)) throw LoadError("program " + path + " is an MZ (.EXE) executable, not a .COM program");
    check_com_size(path, image.size());
    return image;
}

ProgramFile read_program_file(const std::string& path) {
    ProgramFile p;
    p.bytes = read_program_bytes(path);
    if (is_mz(p.bytes)) {
        p.format = ProgramFile::Format::Exe;
        const std::string why = check_mz(p.bytes, Nuvek::PSP_SEGMENT, Nuvek::MEMORY_TOP_SEGMENT, nullptr);
        if (!why.empty()) throw LoadError("program " + path + " is an MZ (.EXE) executable, but " + why);
    } else {
        check_com_size(path, p.bytes.size());
    }
    // The name DOS would show: the file's own, in capitals, 8.3.
    std::string base = path.substr(path.find_last_of('/') + 1);
    const auto dot = base.find_last_of('.');
    std::string stem = base.substr(0, std::min<std::size_t>(dot, 8));
    std::string ext = dot == std::string::npos ? std::string(p.format == ProgramFile::Format::Exe ? "EXE" : "COM")
                                               : base.substr(dot + 1, 3);
    p.dos_name = stem + "." + ext;
    for (char& c : p.dos_name) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return p;
}

}  // namespace exboard
