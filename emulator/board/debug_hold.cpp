// The debugger's hold: stops between two instructions, steps (over a DOS call too),
// breakpoints and watchpoints, for the debugger that board/debug_hold.h plugs in.
#include "board/board_impl.h"

namespace exboard {

// Takes back the temporary breakpoint of a step over a DOS call. The CPU's breakpoint at that
// address may also be the user's, so it stays when user_breakpoints holds the same address. With
// no such step active it does nothing, so every stop can call it.
void Board::Impl::end_over() {
    if (!hold.over.active) return;
    hold.over.active = false;
    if (!hold.user_breakpoints.count(hold.over.back)) cpu.remove_breakpoint(hold.over.back);
}

// Reaching the return address is not enough, since deeper code, a recursion for instance, can pass
// there too. INT pushes 6 bytes and IRET pops them, so SS:SP equals the saved pair only when this
// very call has returned.
bool Board::Impl::over_done() const {
    return hold.over.active && cs_ip_linear() == hold.over.back && cpu.reg16(Reg::SS) == hold.over.ss &&
           cpu.reg16(Reg::SP) == hold.over.sp;
}

// Makes the hold real. The held flag and the reason are set before stopped() runs, so the debugger
// already sees them; while retracing, the board is held without telling it.
void Board::Impl::stop_for_debugger(const DebugStop& why) {
    end_over();
    hold.held = true;
    hold.why = why;
    hold.step_pending = false;
    hold.stop_pending = false;
    if (!cut_observers.empty()) told_cut(sched.now(), false);
    if (hold.debugger && !retracing) hold.debugger->stopped(why);
}

// Only notes the stop. The first reason wins until stop_for_debugger() clears stop_pending, so an
// instruction touching two watched ranges reports the first one told.
void Board::Impl::stop_after_instruction(const DebugStop& why, bool in_memory_hook) {
    if (hold.stop_pending) return;
    hold.stop_pending = true;
    hold.pending_why = why;
    if (in_memory_hook) cpu.stop_before_next();
    else cpu.stop();
}

// True when the run loop may go on. After serving, both held and state are read again, because the
// debugger may have called resume() or kill() meanwhile, and kill() clears held too.
bool Board::Impl::debug_boundary() {
    // over_defers_stop() has to come last: it can rewrite the registers, which must happen only
    // when a stop has really been asked for.
    if (!hold.held && hold.debugger && hold.debugger->stop_requested() && !over_defers_stop()) stop_for_debugger(DebugStop{});
    if (!hold.held) return true;
    if (hold.debugger) hold.debugger->serve_held(std::chrono::milliseconds(20));
    return !hold.held && state == RunState::Running;
}

// A stop asked for during a step over waits while the CPU is inside NUVEK. If the service is
// itself waiting, that could last forever, so the registers saved at the INT are put back and the
// stop shows the program at the call, which runs again on resume.
bool Board::Impl::over_defers_stop() {
    if (!hold.over.active || cpu.cs() != Nuvek::SEGMENT) return false;
    if (!waiting_in_service) return true;
    for (const auto& r : hold.over.regs) {
        if (is_segment(r.first))
            cpu.set_reg16(r.first, static_cast<std::uint16_t>(r.second));
        else
            cpu.set_reg32(r.first, r.second);
    }
    // The wait belonged to the call just undone.
    waiting_in_service = false;
    return false;
}

void Board::set_debugger(BoardDebugger* debugger) { impl_->hold.debugger = debugger; }
bool Board::has_debugger() const { return impl_->hold.debugger != nullptr; }
void Board::hold(DebugStop why) {
    if (impl_->hold.held) return;
    impl_->stop_for_debugger(why);
}
// Within a slice an instruction may be half done, so the stop is only noted; between slices the
// hold takes effect at once.
void Board::hold_soon(DebugStop why) {
    if (impl_->hold.held) return;
    if (impl_->in_slice) impl_->stop_after_instruction(why, true);
    else impl_->stop_for_debugger(why);
}
bool Board::held() const { return impl_->hold.held; }
const DebugStop& Board::hold_reason() const { return impl_->hold.why; }
std::string Board::hold_text() const {
    const Impl& m = *impl_;
    if (!m.hold.held) return "";
    std::string where;
    const std::uint16_t cs = m.cpu.cs(), ip = m.cpu.ip();
    // Symbols are looked up by offset alone, which means something only in the program's own
    // segment.
    if (m.symbols_loaded && cs == Nuvek::PSP_SEGMENT) where = m.symbols.describe(ip);
    if (where.empty()) where = (cs == Nuvek::SEGMENT ? "NUVEK " : "") + hex_far(cs, ip);
    switch (m.hold.why.why) {
        case DebugStop::Why::Start: return "held for gdb before the first instruction, at " + where;
        case DebugStop::Why::Breakpoint: return "stopped by gdb at " + where + " (breakpoint)";
        case DebugStop::Why::Watchpoint:
            return "stopped by gdb at " + where + " (" + (m.hold.why.write ? "write" : "read") + " of " +
                   hex(m.hold.why.linear, 5) + ")";
        case DebugStop::Why::DosCall:
            return "stopped at INT 21h function " + hex(m.hold.why.number, 2) + "h at " + where;
        case DebugStop::Why::Check: return "stopped on check " + m.hold.why.check + " at " + where;
        case DebugStop::Why::Vector:
            return "stopped on an interrupt through vector " + hex(m.hold.why.number, 2) + "h at " + where;
        case DebugStop::Why::History: {
            char at[48];
            std::snprintf(at, sizeof at, ", %.6f s", m.config.time.to_seconds(m.sched.now()));
            return "held in the board's history at " + where + at;
        }
        case DebugStop::Why::Step:
        case DebugStop::Why::Requested: break;
    }
    return "stopped by gdb at " + where;
}
void Board::resume(bool single_step) {
    Impl& m = *impl_;
    if (!m.hold.held) return;
    if (single_step) m.told_input({BoardInput::Kind::Step, m.exact_now(), m.exact_now(), 0, {}});
    m.hold.held = false;
    m.hold.step_pending = single_step;
    m.hold.resumed = true;
    m.hold.resumed_at = m.cs_ip_linear();
}
// False leaves everything as it was: the board is not held and running, or no INT 21h or INT 20h
// of the program is next.
bool Board::resume_over_dos_call() {
    Impl& m = *impl_;
    if (!m.hold.held || m.state != RunState::Running) return false;
    const std::uint32_t at = m.cs_ip_linear();
    // Both bytes of the INT must lie in the program: with program_end at 0x10200, 0x101FE passes
    // and 0x101FF does not.
    if (at < m.program_begin || at + 2 > m.program_end) return false;
    if (m.cpu.read8(at) != 0xCD || (m.cpu.read8(at + 1) != 0x21 && m.cpu.read8(at + 1) != 0x20)) return false;
    static const Reg saved[] = {Reg::EAX, Reg::EBX, Reg::ECX, Reg::EDX,
                                Reg::ESI, Reg::EDI, Reg::EBP, Reg::ESP,
                                Reg::EFLAGS, Reg::CS, Reg::SS, Reg::DS,
                                Reg::ES, Reg::FS, Reg::GS, Reg::EIP};
    m.hold.over.regs.clear();
    // Taken before resuming, so EIP still points at the INT itself.
    for (Reg r : saved) m.hold.over.regs.emplace_back(r, m.cpu.reg32(r));
    m.hold.over.back = at + 2;
    m.hold.over.ss = m.cpu.reg16(Reg::SS);
    m.hold.over.sp = m.cpu.reg16(Reg::SP);
    m.hold.over.active = true;
    m.cpu.add_breakpoint(m.hold.over.back);
    resume();
    return true;
}
void Board::add_breakpoint(std::uint32_t linear) {
    impl_->hold.user_breakpoints.insert(linear);
    impl_->cpu.add_breakpoint(linear);
}
void Board::remove_breakpoint(std::uint32_t linear) {
    impl_->hold.user_breakpoints.erase(linear);
    // A step over may still need the CPU's breakpoint here; end_over() removes it later, the
    // user's entry being gone.
    if (!(impl_->hold.over.active && impl_->hold.over.back == linear)) impl_->cpu.remove_breakpoint(linear);
}
int Board::add_watchpoint(std::uint32_t linear, std::uint32_t size, WatchKind kind) {
    Impl& m = *impl_;
    // Subtracting avoids the overflow linear + size could have: at 0xFFFF0 a size of 0x10 fits and
    // 0x11 is refused.
    if (size == 0 || linear >= Cpu::MEMORY_SIZE || size > Cpu::MEMORY_SIZE - linear)
        throw std::out_of_range("a watchpoint outside the 1 MiB");
    const Cpu::Access access = kind == WatchKind::Write  ? Cpu::Access::Write
                               : kind == WatchKind::Read ? Cpu::Access::Read
                                                         : Cpu::Access::Both;
    const int cpu_handle = m.cpu.add_access_watch(linear, linear + size, access,
                                                  [&m](std::uint32_t at, unsigned n, bool write) {
                                                      DebugStop why;
                                                      why.why = DebugStop::Why::Watchpoint;
                                                      why.linear = at;
                                                      why.size = n;
                                                      why.write = write;
                                                      m.stop_after_instruction(why, true);
                                                  });
    const int handle = m.hold.next_watchpoint++;
    m.hold.watchpoints.emplace_back(handle, cpu_handle);
    return handle;
}
// An unknown handle is ignored.
void Board::remove_watchpoint(int handle) {
    Impl& m = *impl_;
    for (auto it = m.hold.watchpoints.begin(); it != m.hold.watchpoints.end(); ++it) {
        if (it->first != handle) continue;
        m.cpu.remove_access_watch(it->second);
        m.hold.watchpoints.erase(it);
        return;
    }
}
void Board::break_on_dos(bool on) { impl_->hold.dos_breaks = on; }
bool Board::breaks_on_dos() const { return impl_->hold.dos_breaks; }
void Board::break_on_vector(std::uint8_t vector, bool on) { impl_->hold.vector_breaks[vector] = on; }
bool Board::breaks_on_vector(std::uint8_t vector) const { return impl_->hold.vector_breaks[vector]; }
// A run already over keeps its state. Dropping the hold ends the serving in debug_boundary(), and
// stopping the CPU cuts short a slice under way.
void Board::kill() {
    Impl& m = *impl_;
    if (m.state != RunState::Running) return;
    m.state = RunState::Killed;
    m.hold.held = false;
    m.cpu.stop();
}

}  // namespace exboard
