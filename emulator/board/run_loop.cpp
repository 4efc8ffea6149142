// The run loop: the CPU run in slices between device events, interrupts taken at slice
// boundaries, and what the CPU's hooks do inside a slice (port accesses, INT, exceptions).
#include "board/board_impl.h"

namespace exboard {

namespace {

const char* exception_name(std::uint32_t intno) {
    switch (intno) {
        case 0: return "divide error";
        case 1: return "debug exception";
        case 5: return "bound range exceeded";
        case 6: return "invalid opcode";
        case 7: return "coprocessor not available";
        case 8: return "double fault";
        case 12: return "stack fault";
        case 13: return "general protection";
        default: return "CPU exception";
    }
}

}  // namespace

void Board::Impl::set_fault(const std::string& what, std::uint16_t cs, std::uint16_t ip, bool named) {
    if (state != RunState::Running) return;
    state = RunState::Faulted;
    fault.what = what;
    fault.cs = cs;
    fault.ip = ip;
    fault.named = named;
    fault.symbol = symbol_at(cs, ip);
    fault.instruction = instruction_at(cs, ip);
    cpu.stop();
}

void Board::Impl::guard_runaway() {
    program_begin = segment_base(Nuvek::PSP_SEGMENT);
    program_end = program.format == ProgramFile::Format::Exe
                      ? segment_base(exe.load_segment) + static_cast<std::uint32_t>(exe.module.size())
                      : program_begin + 0x100 + static_cast<std::uint32_t>(program.bytes.size());
    const std::uint32_t nuvek_code = segment_base(Nuvek::SEGMENT);
    cpu.guard_runaway({{program_begin, program_end}, {nuvek_code, nuvek_code + resident::SIZE}});
}

void Board::Impl::runaway_stop() {
    const std::uint16_t cs = cpu.cs(), ip = cpu.ip();
    const std::uint32_t at = cpu.runaway_linear();
    const std::string where = hex_far(cs, ip);
    auto bytes = [](std::uint32_t n) { return std::to_string(n) + (n == 1 ? " byte" : " bytes"); };
    if (cpu.runaway_retranslated()) {
        set_fault("the program kept having its code translated afresh, and was stopped at " + where + " after " +
                      std::to_string(cpu.code_translated() >> 20) +
                      " MiB of translated code: code that rewrites itself in a loop, or a long run of code entered"
                      " at ever new places (zeroes it runs through?)",
                  cs, ip, true);
    } else if (at >= program_end) {
        set_fault("the program ran past its end into memory it never wrote, at " + where + ", " +
                      bytes(at - program_end) + " after its last instruction: did it forget INT 21h function 4Ch?",
                  cs, ip, true);
    } else {
        set_fault("the program jumped into memory it never wrote, at " + where + ", " + bytes(program_begin - at) +
                      " below its PSP: was it a far jump or call through a segment nobody set (a missing"
                      " relocation)?",
                  cs, ip, true);
    }
}

void Board::Impl::on_interrupt(std::uint32_t intno) {
    sync();
    const std::uint16_t cs = cpu.cs(), ip = cpu.ip();
    const std::uint32_t here = real_linear(cs, ip);
    auto byte_before = [&](unsigned back) -> int {
        return (ip >= back) ? cpu.read8(here - back) : -1;
    };
    // Quirk 4 (unicorn_quirks.h): the hook does not say whether an INT called it.
    if (cpu.raising_exception() || !unicorn_quirks::software_interrupt(intno, byte_before(1), byte_before(2))) {
        // Vector 1 comes here only from the trap flag (the debug registers' and ICEBP's
        // come at the end of a slice).
        raise_exception(intno, intno == 1 ? "debug exception (trap flag)" : exception_name(intno), true);
        return;
    }
    const std::uint16_t at = static_cast<std::uint16_t>(ip - 2);
    if (cs == Nuvek::SEGMENT && Nuvek::is_gate(intno)) {
        cpu.set_in_service(true);
        Nuvek::GateResult r = nuvek.service_gate(intno);
        cpu.set_in_service(false);
        if (r == Nuvek::GateResult::Wait) {
            cpu.set_reg32(Reg::EIP, at);
            waiting_in_service = true;
            cpu.stop();
        } else if (r == Nuvek::GateResult::Exit) {
            exit_status = nuvek.exit_status();
            state = RunState::Exited;
            cpu.stop();
            tell([&](BoardWatcher& w) { w.program_ended(Place{cs, at}); });
        }
        after_access();
        return;
    }
    if (cs == Nuvek::PSP_SEGMENT && intno == Nuvek::GATE_CALL_TRAP && at == Nuvek::PSP_CALL_TRAP) {
        call_returned = true;
        cpu.stop();
        return;
    }
    if (intno == 0x21 && hold.dos_breaks) {
        const std::uint32_t at_linear = here - 2;
        if (hold.dos_pass && hold.dos_pass_at == at_linear) {
            hold.dos_pass = false;
        } else {
            // Held before the INT itself, so the debugger shows the caller.
            cpu.set_reg32(Reg::EIP, at);
            DebugStop why;
            why.why = DebugStop::Why::DosCall;
            why.number = static_cast<std::uint8_t>(cpu.reg16(Reg::AX) >> 8);
            hold.dos_pass = true;
            hold.dos_pass_at = at_linear;
            stop_after_instruction(why);
            return;
        }
    }
    emit(ProbeEvent::interrupt(sched.now(), static_cast<std::uint8_t>(intno), -1, cs, at));
    cpu.enter_interrupt(static_cast<std::uint8_t>(intno));
    note_frame();
    entered(static_cast<std::uint8_t>(intno), -1, cs, ip);
    if (hold.vector_breaks[intno & 0xFF]) {
        DebugStop why;
        why.why = DebugStop::Why::Vector;
        why.number = static_cast<std::uint8_t>(intno);
        stop_after_instruction(why);
    }
}

void Board::Impl::raise_exception(std::uint32_t vector, const std::string& what, bool in_slice_hook) {
    const std::uint16_t cs = cpu.cs(), ip = cpu.ip();
    const std::uint8_t v = static_cast<std::uint8_t>(vector);
    const FarPtr handler{cpu.read16(v * 4u + 2), cpu.read16(v * 4u)};
    if (handler == nuvek.boot_vector(v)) {
        // A trap is named at the instruction that raised it, not the one after.
        std::uint16_t at = ip;
        const std::uint32_t base = segment_base(cs);
        std::uint32_t linear = 0;
        if (v == 1 && cpu.last_instruction(&linear) && linear >= base && linear - base <= 0xFFFF)
            at = static_cast<std::uint16_t>(linear - base);
        set_fault(what, cs, at);
        return;
    }
    emit(ProbeEvent::interrupt(sched.now(), v, -1, cs, ip));
    cpu.enter_interrupt(v);
    note_frame();
    entered(v, -1, cs, ip);
    halted = false;
    if (hold.vector_breaks[v]) {
        DebugStop why;
        why.why = DebugStop::Why::Vector;
        why.number = v;
        if (in_slice_hook) stop_after_instruction(why);
        else stop_for_debugger(why);
    }
}

void Board::Impl::told_port_written(std::uint16_t port, std::uint8_t size, std::uint32_t value) {
    const Place at = place_now();
    for (std::uint8_t k = 0; k < size; ++k) {
        const std::uint16_t p = static_cast<std::uint16_t>(port + k);
        bool watched = false;
        for (const auto& r : watched_ports) watched |= p >= r.first && p < r.first + r.second;
        if (watched) tell([&](BoardWatcher& w) { w.port_written(at, p, static_cast<std::uint8_t>(value >> (8 * k))); });
    }
}

void Board::Impl::note_frame() {
    const std::uint16_t ss = cpu.reg16(Reg::SS), sp = cpu.reg16(Reg::SP);
    for (int k = 0; k < 6; k += 2) {
        const std::uint32_t at = real_linear(ss, sp, k);
        if (at + 2 <= Cpu::MEMORY_SIZE) nuvek.memory_written(at, 2);
    }
}

bool Board::Impl::deliver_interrupt() {
    if (!cpu.interrupts_enabled() || !intr || cpu.interrupts_inhibited()) return false;
    const std::uint16_t cs = cpu.cs(), ip = cpu.ip();
    const int chosen = pic.next_request();
    const std::uint8_t vector = controllers.acknowledge();
    // A spurious interrupt is named after the IR7 of the controller that gave it.
    int irq = controllers.last_acknowledged();
    if (irq < 0) irq = (chosen >= 0 && pic.cascades(chosen) ? 8 : 0) + Pic8259::SPURIOUS_IRQ;
    emit(ProbeEvent::interrupt(sched.now(), vector, irq, cs, ip));
    try {
        cpu.enter_interrupt(vector);
    } catch (const CpuError& e) {
        set_fault(e.what(), cs, ip);
        return false;
    }
    note_frame();
    entered(vector, irq, cs, ip);
    ++interrupts;
    halted = false;
    waiting_in_service = false;
    spinning = false;
    report_if();
    if (hold.vector_breaks[vector]) {
        DebugStop why;
        why.why = DebugStop::Why::Vector;
        why.number = vector;
        stop_for_debugger(why);
    }
    return true;
}

void Board::Impl::drain_output() {
    const auto sending = [this] {
        for (const SerialPort& p : serial)
            if (p.uart.transmitter_busy() || !(p.uart.lsr() & Uart16450::LSR_THRE)) return true;
        return false;
    };
    while (sending() && sched.next_event_time() != VTIME_NEVER) {
        sched.advance_to(sched.next_event_time());
    }
}

void Board::Impl::draw_preempt(vtime now) {
    next_preempt = now + 1 + rng() % std::max<vtime>(1, config.preempt_max_slice);
}

std::uint64_t Board::Impl::pass_preemption_point(std::uint64_t at) {
    const vtime t = slice_start + at;
    sched.advance_to(t);
    report_if();
    if (running_done && (*running_done)()) return 0;
    if (state != RunState::Running || intr) return 0;
    draw_preempt(t);
    // The slice may have made an event due earlier than its limit (a byte handed to the
    // UART): the slice goes on only up to points before that.
    if (next_preempt >= std::min(slice_start + cpu_limit, sched.next_event_time())) return 0;
    slice_end = next_preempt;
    return next_preempt - slice_start;
}

void Board::Impl::run(vtime end, const std::function<bool()>* done) {
    run_cpu(end, done);
    if (!cut_observers.empty()) told_cut(sched.now(), sched.now() >= end);
    // A runaway stopped by name is a program that ended, too: what it printed arrives.
    if (state == RunState::Exited || (state == RunState::Faulted && fault.named)) drain_output();
}

void Board::Impl::run_cpu(vtime end, const std::function<bool()>* done) {
    while (state == RunState::Running && sched.now() < end && !(retracing && sched.now() >= retrace_to)) {
        if (!run_hooks.empty() && !in_run_hooks && !retracing) {
            in_run_hooks = true;   // a hook that runs the board does not call itself again
            for (auto& h : run_hooks) h();
            in_run_hooks = false;
            if (state != RunState::Running) return;
        }
        if (retracing) {
            for (auto& h : retrace_hooks) h();
            if (state != RunState::Running) return;
            if (hold.held) return;
        } else if ((hold.debugger || hold.held) && !debug_boundary()) {
            return;
        }
        if (done && (*done)()) return;
        // A single step takes no interrupt before its instruction.
        const bool stepping = hold.step_pending;
        if (!stepping) {
            deliver_interrupt();
            if (hold.held) continue;
        }
        const vtime now = sched.now();
        const vtime next = std::min({end, sched.next_event_time(), std::max(now + 1, horizon_at())});
        if (next <= now) {
            sched.advance_to(now);
            continue;
        }
        if (waiting_in_service || halted) {
            // Nothing runs until the next event; then a request may be taken. The service
            // is tried again only once one has come, not where this call's span ends, so
            // how a caller cuts the run into spans changes nothing.
            const vtime to = retracing ? std::min(next, retrace_to) : next;
            const bool event_comes = sched.next_event_time() <= to;
            sched.advance_to(to);
            if (event_comes) waiting_in_service = false;
            continue;
        }
        vtime limit = std::min(next - now, config.max_quantum);
        // Preemption points follow virtual time (each drawn when the one before is
        // reached), so that the run is the same whether idle loops are skipped or not.
        vtime soft = limit;
        if (preempt) {
            if (now >= next_preempt) draw_preempt(now);
            soft = std::min(limit, next_preempt - now);
        }
        if (stepping) {
            limit = 1;
        } else if (intr) {
            // A request waits: taken after the instruction that holds it off, or as soon
            // as the program enables interrupts.
            if (cpu.interrupts_enabled()) limit = 1;
            else cpu.stop_when_interrupts_enabled();
        }
        if (hold.resumed) cpu.ignore_breakpoint_once(hold.resumed_at);
        soft = std::min(soft, limit);
        slice_start = now;
        slice_end = now + soft;
        in_slice = true;
        running_done = done;
        cpu_limit = limit;
        const std::uint64_t skipped_before = cpu.fast_forwarded();
        // A replay stops where it was asked to, inside the slice the run had there: the
        // slice keeps its planned end, so what it does is what the run's slice did.
        const vtime left = retracing ? retrace_to - now : limit;
        Cpu::Slice s = cpu.run(std::min(limit, left), std::min(soft, left));
        running_done = nullptr;
        in_slice = false;
        spinning = s.end == Cpu::SliceEnd::Limit && cpu.fast_forwarded() != skipped_before;
        if (s.executed > 0) hold.resumed = false;
        sched.advance_to(slice_start + s.executed);
        // IF is sampled where slices end; a cut made only for the debugger is not a sample,
        // so the trace is the same with and without one.
        // A replay's own stop inside a slice is not a sample either.
        const bool debugger_cut = s.end == Cpu::SliceEnd::Breakpoint || hold.stop_pending || stepping ||
                                  (retracing && s.end == Cpu::SliceEnd::Limit && s.executed == left &&
                                   slice_start + s.executed != slice_end && s.executed != limit);
        if (!debugger_cut) report_if();
        if (!watchers.empty()) tell([](BoardWatcher& w) { w.between_slices(); });
        if (state == RunState::Running) {
            if (s.end == Cpu::SliceEnd::Breakpoint && hold.over.active && !over_done() &&
                cs_ip_linear() == hold.over.back && !hold.user_breakpoints.count(hold.over.back)) {
                // The step's own breakpoint, reached on another stack (an interrupt
                // handler running the same code): not its end.
                hold.resumed = true;
                hold.resumed_at = hold.over.back;
            } else if (s.end == Cpu::SliceEnd::Breakpoint && over_done()) {
                DebugStop why;
                why.why = DebugStop::Why::Step;
                stop_for_debugger(why);
            } else if (s.end == Cpu::SliceEnd::Breakpoint) {
                DebugStop why;
                why.why = DebugStop::Why::Breakpoint;
                stop_for_debugger(why);
            } else if (hold.stop_pending) {
                stop_for_debugger(hold.pending_why);
            } else if (stepping && s.executed > 0) {
                DebugStop why;
                why.why = DebugStop::Why::Step;
                stop_for_debugger(why);
            }
        }
        if (s.end == Cpu::SliceEnd::Runaway) {
            runaway_stop();
        } else if (s.end == Cpu::SliceEnd::Exception && state == RunState::Running) {
            try {
                raise_exception(static_cast<std::uint32_t>(s.exception), s.fault, false);
            } catch (const CpuError& e) {
                set_fault(e.what(), cpu.cs(), cpu.ip());
            }
        } else if (s.end == Cpu::SliceEnd::Fault) {
            const std::uint16_t cs = cpu.cs();
            std::uint16_t ip = cpu.ip();
            std::uint32_t at;
            if (cpu.fault_address(&at)) ip = static_cast<std::uint16_t>(at - (segment_base(cs)));
            set_fault(s.fault, cs, ip);
        } else if (s.end == Cpu::SliceEnd::Halted && state == RunState::Running) {
            halted = true;
        }
    }
}

void Board::run_for(vtime span) { impl_->run(impl_->sched.now() + span, nullptr); }
bool Board::run_until(const std::function<bool()>& done, vtime limit) {
    impl_->run(impl_->sched.now() + limit, &done);
    return done();
}
vtime Board::quiet_until() const {
    const Impl& m = *impl_;
    const vtime now = m.exact_now();
    if (m.state != RunState::Running || m.hold.held || m.in_slice) return now;
    if (!(m.halted || m.waiting_in_service || m.spinning)) return now;
    // Another board run along with this one may yet send it something before then: the board
    // is then run as one that computes, not left alone.
    const vtime horizon = m.horizon_at();
    if (m.intr && m.cpu.interrupts_enabled()) return now;   // a request is ready to be taken
    const vtime next = m.sched.next_event_time();
    // The tick's falling edge only takes IRQ0 low, which an edge-triggered PIC does not act
    // on: quiet on past it, to the next event after it (the next rising edge at the latest,
    // as counter 0 says: Pit8254::next_rise_after).
    const vtime rise = m.tick.rise_after_fall();   // not known with jitter: then not skipped
    if (next == m.tick.next_fall() && rise != VTIME_NEVER && !m.pic.level_triggered() && !m.pic.initialising())
        return horizon < std::min(m.sched.second_event_time(), rise) ? now : std::min(m.sched.second_event_time(), rise);
    return horizon < next ? now : next;
}

}  // namespace exboard
