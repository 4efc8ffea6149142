// The test harness's calls: guest memory, the program's globals by name, calling one of its
// functions, and the write guard.
#include "board/board_impl.h"

namespace exboard {

std::vector<std::uint8_t> Board::read_memory(std::uint32_t linear, std::size_t size) const {
    std::vector<std::uint8_t> v(size);
    // An empty vector's data() may be null, so a read of no bytes never reaches the CPU.
    if (size) impl_->cpu.read(linear, v.data(), size);
    return v;
}
// The write is told as an input before memory changes, so a listening history can log the bytes
// and give them again in a replay. Bytes put straight into the CPU would skip that and the notice
// to NUVEK.
void Board::write_memory(std::uint32_t linear, const std::vector<std::uint8_t>& bytes) {
    if (bytes.empty()) return;
    impl_->told_input({BoardInput::Kind::Memory, impl_->exact_now(), impl_->exact_now(), linear, bytes});
    impl_->cpu.write(linear, bytes.data(), bytes.size());
    impl_->nuvek.memory_written(linear, bytes.size());
}

std::uint16_t Board::global_offset(const std::string& name) const {
    if (!impl_->symbols_loaded) throw std::out_of_range("no symbols loaded (looking for " + name + ")");
    auto s = impl_->symbols.find(name);
    if (!s) throw std::out_of_range("the program has no symbol " + name);
    // Symbol addresses are cut to 16 bits, as offsets into the PSP segment.
    return static_cast<std::uint16_t>(s->address);
}
// Assembles the value little-endian: bytes 34 12 with size 2 give 0x1234. Size must be at most 4,
// since a shift by 32 or more is undefined.
std::uint32_t Board::read_global(const std::string& name, unsigned size) const {
    std::uint32_t at = real_linear(Nuvek::PSP_SEGMENT, global_offset(name));
    std::uint32_t v = 0;
    for (unsigned i = 0; i < size; ++i) v |= static_cast<std::uint32_t>(impl_->cpu.read8(at + i)) << (8 * i);
    return v;
}
void Board::write_global(const std::string& name, unsigned size, std::uint32_t value) {
    std::uint32_t at = real_linear(Nuvek::PSP_SEGMENT, global_offset(name));
    std::vector<std::uint8_t> bytes(size);
    // Bytes of value above size are dropped: 0x1234 with size 1 stores 34.
    for (unsigned i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(value >> (8 * i));
    write_memory(at, bytes);
}

// Borrows the running program's CPU: saves the registers, builds a stack frame whose return
// address is the trap, and runs until the trap is reached or limit has passed. The result is the
// function's EAX. What the function wrote to memory stays.
std::uint32_t Board::call(const std::string& function, std::initializer_list<std::uint32_t> args, vtime limit) {
    Impl& m = *impl_;
    if (m.state != RunState::Running) throw std::runtime_error("cannot call " + function + ": the program is not running");
    const std::uint16_t target = global_offset(function);
    static const Reg saved_regs[] = {Reg::EAX, Reg::EBX, Reg::ECX, Reg::EDX,
                                     Reg::ESI, Reg::EDI, Reg::EBP, Reg::ESP,
                                     Reg::EIP, Reg::EFLAGS, Reg::CS, Reg::DS,
                                     Reg::ES, Reg::SS, Reg::FS, Reg::GS};
    std::uint32_t saved[std::size(saved_regs)];
    for (std::size_t i = 0; i < std::size(saved_regs); ++i) saved[i] = m.cpu.reg32(saved_regs[i]);
    auto restore = [&] {
        for (std::size_t i = 0; i < std::size(saved_regs); ++i) {
            const Reg r = saved_regs[i];
            if (is_segment(r))
                m.cpu.set_reg16(r, static_cast<std::uint16_t>(saved[i]));
            else
                m.cpu.set_reg32(r, saved[i]);
        }
    };
    const std::uint16_t psp = Nuvek::PSP_SEGMENT;
    // A stack already in the PSP segment is continued below its top, so the interrupted code's
    // frames survive; otherwise the stack starts at 0xFF00.
    std::uint16_t sp = m.cpu.reg16(Reg::SS) == psp ? m.cpu.reg16(Reg::SP) : 0xFF00;
    sp &= 0xFFFC;
    for (Reg r : {Reg::DS, Reg::ES, Reg::SS}) m.cpu.set_reg16(r, psp);
    m.cpu.set_reg32(Reg::ESP, sp);
    std::vector<std::uint32_t> a(args);
    // Arguments go last to first and high half first, so each lies in memory as a little-endian
    // dword: 0x00012345 is pushed as 0x0001, then 0x2345.
    for (auto it = a.rbegin(); it != a.rend(); ++it) {
        m.cpu.push16(static_cast<std::uint16_t>(*it >> 16));
        m.cpu.push16(static_cast<std::uint16_t>(*it));
    }
    m.cpu.push16(0);  // calll's 32-bit return address: the trap in the PSP
    m.cpu.push16(Nuvek::PSP_CALL_TRAP);
    m.cpu.set_flags(Cpu::FLAG_IF);
    m.cpu.jump(psp, target);
    // Cleared before the run, because the stop test reads it and a value left from an earlier call
    // would end this one at once.
    m.call_returned = false;
    m.waiting_in_service = false;
    m.halted = m.spinning = false;
    const std::function<bool()> returned_yet = [&m] { return m.call_returned; };
    m.run(m.sched.now() + limit, &returned_yet);
    bool returned = m.call_returned;
    // Taken before restore() overwrites EAX.
    std::uint32_t result = m.cpu.reg32(Reg::EAX);
    if (m.state != RunState::Running) {
        throw std::runtime_error("call of " + function + " ended the run (" +
                                 (m.state == RunState::Faulted ? m.fault.what + " at " + hex_far(m.fault.cs, m.fault.ip)
                                                               : std::string("program exited")) + ")");
    }
    // Put back before the time-out check, so a call that did not return also leaves the program
    // its own registers.
    restore();
    if (!returned) throw std::runtime_error("call of " + function + " did not return within " + std::to_string(limit) + " instructions");
    return result;
}
bool Board::call_returned() const { return impl_->call_returned; }

void Board::guard_writes(std::vector<Range> allowed, bool stop_on_stray) {
    Impl& m = *impl_;
    m.allowed_writes = std::move(allowed);
    m.stop_on_stray = stop_on_stray;
    // The watch is installed once. It reads the ranges and the stop flag through m, so a later
    // call only replaces those.
    if (m.guarding) return;
    m.guarding = true;
    m.cpu.watch_writes(0, Cpu::MEMORY_SIZE, [&m](std::uint32_t linear, unsigned size) {
        // A write must fit wholly in one range, whose end is exclusive: with 0x100 to 0x102, two
        // bytes at 0x100 pass but two at 0x101 are stray.
        for (const Range& r : m.allowed_writes)
            if (linear >= r.begin && linear + size <= r.end) return;
        const std::uint16_t cs = m.cpu.cs();
        const std::uint32_t nuvek_base = segment_base(Nuvek::SEGMENT);
        // Code running in NUVEK's segment may write to its own 64 KiB; the same write made from
        // another segment is stray.
        if (cs == Nuvek::SEGMENT && linear >= nuvek_base && linear + size <= nuvek_base + 0x10000) return;
        ++m.stray_count;
        if (m.strays.size() >= STRAY_WRITES_KEPT) return;   // counted; the first ones say enough
        StrayWrite w;
        w.linear = linear;
        w.size = size;
        w.cs = cs;
        w.ip = m.cpu.executing_ip();
        w.when = m.exact_now();
        if (m.symbols_loaded && cs == Nuvek::PSP_SEGMENT) w.symbol = m.symbols.describe(w.ip);
        m.strays.push_back(w);
        if (m.stop_on_stray && m.stray_count == 1) {
            m.set_fault("stray write of " + std::to_string(size) + (size == 1 ? " byte" : " bytes") + " at " +
                            hex(linear, 5),
                        w.cs, w.ip);
        }
    });
}

std::vector<Board::Range> Board::program_data_ranges() const {
    const std::uint32_t base = segment_base(Nuvek::PSP_SEGMENT);
    std::uint32_t data = 0;
    for (const char* name : {"__data_start", "__rodata_end", "__data_begin"}) {
        if (!impl_->symbols_loaded) break;
        if (auto s = impl_->symbols.find(name)) { data = s->address; break; }
    }
    // Zero stands for no marker found, which covers symbols that were never loaded.
    if (data == 0) throw std::out_of_range("the program's symbols do not mark the start of its data");
    return {{base + data, base + 0x10000}};
}

const std::vector<StrayWrite>& Board::stray_writes() const { return impl_->strays; }
std::uint64_t Board::stray_write_count() const { return impl_->stray_count; }

}  // namespace exboard
