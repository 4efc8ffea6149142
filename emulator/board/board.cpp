#include "board/board.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <random>
#include <set>

#include "devices/i386ex_ports.h"
#include "devices/pic8259.h"
#include "devices/tick_source.h"
#include "devices/uart16450.h"
#include "machine/cpu.h"
#include "machine/io_bus.h"
#include "machine/scheduler.h"
#include "machine/serial_line.h"
#include "machine/unicorn_quirks.h"
#include "board/board_state.h"
#include "board/disassembly.h"
#include "board/symbols.h"
#include "nuvek/nuvek.h"
#include "nuvek/resident.h"
#include "machine/hex.h"

namespace exboard {

namespace {

static_assert(Uart16450::LSR_DR == UART_STATUS_DR && Uart16450::LSR_THRE == UART_STATUS_THRE,
              "the probes' UART status bits are the 16450's");

// Where the parts sit on this board: I/O addresses and the PIC inputs their lines drive.
constexpr std::uint16_t PIC_BASE = 0x20, PIC_SIZE = 2, UART_BASE = 0x3F8, UART_SIZE = 8;
constexpr int IRQ_TICK = 0, IRQ_UART = 4;
static_assert(PIC_BASE == Nuvek::PIC_PORT && UART_BASE == Nuvek::CONSOLE_PORT, "NUVEK knows the board's ports");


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

struct Board::Impl {
    explicit Impl(BoardConfig c);

    BoardConfig config;
    Scheduler sched;
    IoBus bus;
    Pic8259 pic;
    Uart16450 uart;
    I386exPortUnit ports;
    TickSource tick;
    Cpu cpu;
    Nuvek nuvek;
    SerialLine line;
    SymbolTable symbols;
    bool symbols_loaded = false;

    RunState state = RunState::NotLoaded;
    Fault fault;
    int exit_status = 0;

    // Where the running slice started and where it is planned to end.
    vtime slice_start = 0, slice_end = 0;
    bool in_slice = false;
    // The CPU waits inside a NUVEK service (the gate instruction runs again later).
    bool waiting_in_service = false;
    // The CPU executed HLT and sleeps until an interrupt.
    bool halted = false;
    // The last slice ended in an idle loop being skipped: it goes round until an event.
    bool spinning = false;
    bool call_returned = false;
    std::uint64_t interrupts = 0;

    TerminalHistory terminal{Board::TERMINAL_HISTORY};
    History<LedChange> leds{Board::LED_HISTORY};
    History<std::string> diagnostics{Board::DIAGNOSTICS_HISTORY};
    std::vector<std::function<void(const TerminalByte&)>> terminal_listeners;
    std::vector<std::function<void(const std::string&)>> diagnostic_listeners;
    std::vector<ProbeSink> probes;
    std::vector<std::function<void()>> run_hooks;
    std::vector<std::function<void(const BoardInput&)>> input_observers;
    std::vector<std::function<void(vtime, bool)>> cut_observers;
    // A replay of the past (Board::retrace): the views are quiet; `scan` sees the probes.
    bool retracing = false;
    vtime retrace_to = 0;
    const ProbeSink* scan = nullptr;
    void told_cut(vtime at, bool by_end) {
        if (retracing) return;
        for (auto& o : cut_observers) o(at, by_end);
    }
    void told_input(BoardInput in) {
        if (retracing || input_observers.empty()) return;
        for (auto& o : input_observers) o(in);
    }
    bool in_run_hooks = false, unpaced = false;
    // The program as loaded, for a restart.
    ProgramFile program;
    ExeImage exe;

    // Hostile timing (BoardConfig::preempt_seed).
    std::mt19937_64 rng;
    bool preempt = false;
    vtime next_preempt = 0;
    // The running slice's limit and the run's condition, for boundaries inside a slice.
    vtime cpu_limit = 0;
    const std::function<bool()>* running_done = nullptr;
    // The write guard.
    std::vector<Board::Range> allowed_writes;
    bool guarding = false, stop_on_stray = false;
    std::vector<StrayWrite> strays;
    std::uint64_t stray_count = 0;

    // The PIC's INT output, as the CPU's INTR input sees it.
    bool intr = false;
    // The debugger and its hold (see board/debug_hold.h).
    BoardDebugger* debugger = nullptr;
    bool held = false;
    DebugStop hold_why;
    bool step_pending = false;
    // A stop found inside a slice (a watchpoint, a DOS call), taken at its end.
    bool stop_pending = false;
    DebugStop pending_why;
    // Where the board was let go: a breakpoint there does not stop its first instruction.
    bool resumed = false;
    std::uint32_t resumed_at = 0;
    bool dos_breaks = false;
    bool vector_breaks[256] = {};
    // The INT 21h the board was held at, let through once it is resumed.
    bool dos_pass = false;
    std::uint32_t dos_pass_at = 0;
    std::vector<std::pair<int, int>> watchpoints;   // (board handle, cpu handle)
    // The debugger's own breakpoints, so that the one a step over a DOS call sets for itself
    // leaves theirs alone.
    std::set<std::uint32_t> user_breakpoints;
    // A step over a DOS call (Board::resume_over_dos_call): where the CPU comes back to, on
    // which stack, and the registers at the INT, for a stop asked for while the service waits.
    struct OverCall {
        bool active = false;
        std::uint32_t back = 0;
        std::uint16_t ss = 0, sp = 0;
        std::vector<std::pair<Reg, std::uint32_t>> regs;
    } over;
    void end_over() {
        if (!over.active) return;
        over.active = false;
        if (!user_breakpoints.count(over.back)) cpu.remove_breakpoint(over.back);
    }
    // The step's end: back after the INT, on the stack the INT was made on.
    bool over_done() const {
        return over.active && cs_ip_linear() == over.back && cpu.reg16(Reg::SS) == over.ss &&
               cpu.reg16(Reg::SP) == over.sp;
    }
    int next_watchpoint = 1;

    std::uint32_t cs_ip_linear() const { return real_linear(cpu.cs(), cpu.ip()); }
    void stop_for_debugger(const DebugStop& why) {
        end_over();
        held = true;
        hold_why = why;
        step_pending = false;
        stop_pending = false;
        if (!cut_observers.empty()) told_cut(sched.now(), false);
        if (debugger && !retracing) debugger->stopped(why);
    }
    // A stop found inside a slice: the slice ends after the present instruction.
    void stop_after_instruction(const DebugStop& why, bool in_memory_hook = false) {
        if (stop_pending) return;
        stop_pending = true;
        pending_why = why;
        if (in_memory_hook) cpu.stop_before_next();
        else cpu.stop();
    }
    // Between two slices: false when the board is held (and stays so for now).
    bool debug_boundary() {
        if (!held && debugger && debugger->stop_requested() && !over_defers_stop()) stop_for_debugger(DebugStop{});
        if (!held) return true;
        if (debugger) debugger->serve_held(std::chrono::milliseconds(20));
        return !held && state == RunState::Running;
    }

    // A stop asked for during a step over a DOS call is not made inside NUVEK: while the
    // service waits, the CPU goes back to the program's INT (the service is called afresh
    // later; what it was given so far it keeps); while it runs, the stop waits for its end.
    bool over_defers_stop() {
        if (!over.active || cpu.cs() != Nuvek::SEGMENT) return false;
        if (!waiting_in_service) return true;
        for (const auto& r : over.regs) {
            if (is_segment(r.first))
                cpu.set_reg16(r.first, static_cast<std::uint16_t>(r.second));
            else
                cpu.set_reg32(r.first, r.second);
        }
        waiting_in_service = false;
        return false;
    }

    // The CPU's IF last reported, to report only changes (the CPU has no output for it).
    bool last_if = false;

    // The PIC's input `irq`, with the probe watching its level.
    IrqLine irq_input(int irq) {
        return [this, irq](bool level) {
            emit(ProbeEvent::irq_level(sched.now(), irq, level));
            pic.set_irq(irq, level);
        };
    }

    void emit(ProbeEvent ev) {
        if (retracing) {
            if (scan) (*scan)(ev);
            return;
        }
        if (probes.empty()) return;
        for (auto& p : probes) p(ev);
    }
    void diagnose(const std::string& msg) {
        diagnostics.push_back(msg);
        if (retracing) return;
        for (auto& l : diagnostic_listeners) l(msg);
    }

    // The exact present time: inside a slice, the instructions run so far count.
    vtime exact_now() const { return in_slice ? slice_start + cpu.executed_in_slice() : sched.now(); }
    void sync() {
        if (in_slice) sched.advance_to(exact_now());
    }
    // After a device was touched from inside a slice: end the slice early when the access
    // made something due before its planned end.
    void after_access() {
        if (in_slice && sched.next_event_time() < slice_end) cpu.stop();
    }

    // The PIC's INT output changed. A request raised inside a slice (by a port access or a
    // NUVEK service) is taken at the next boundary where the CPU would take it.
    void on_intr(bool level) {
        intr = level;
        if (!level || !in_slice) return;
        if (cpu.interrupts_enabled()) cpu.stop();
        else cpu.stop_when_interrupts_enabled();
    }

    void report_uart_status(std::uint8_t lsr) {
        emit(ProbeEvent::uart_status(sched.now(), lsr));
    }
    void report_if() {
        bool now_if = cpu.interrupts_enabled();
        if (now_if == last_if) return;
        last_if = now_if;
        emit(ProbeEvent::interrupt_flag(sched.now(), now_if));
    }

    // The symbol and the instruction at CS:IP, as a fault or a verdict names them.
    std::string symbol_at(std::uint16_t cs, std::uint16_t ip) const {
        std::string symbol;
        if (symbols_loaded && cs == Nuvek::PSP_SEGMENT) symbol = symbols.describe(ip);
        if (cs == Nuvek::SEGMENT && symbol.empty()) symbol = "NUVEK";
        return symbol;
    }
    std::string instruction_at(std::uint16_t cs, std::uint16_t ip) const {
        // The longest x86 instruction is 15 bytes.
        const std::uint32_t at = real_linear(cs, ip);
        std::uint8_t code[15];
        const std::size_t n = at < Cpu::MEMORY_SIZE ? std::min<std::size_t>(sizeof code, Cpu::MEMORY_SIZE - at) : 0;
        if (n) cpu.read(at, code, n);
        return describe_instruction(code, n, ip);
    }

    void set_fault(const std::string& what, std::uint16_t cs, std::uint16_t ip, bool named = false) {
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

    // The loaded program's extent, linear: from its PSP to the end of its image.
    std::uint32_t program_begin = 0, program_end = 0;
    void guard_runaway() {
        program_begin = segment_base(Nuvek::PSP_SEGMENT);
        program_end = program.format == ProgramFile::Format::Exe
                          ? segment_base(exe.load_segment) + static_cast<std::uint32_t>(exe.module.size())
                          : program_begin + 0x100 + static_cast<std::uint32_t>(program.bytes.size());
        const std::uint32_t nuvek_code = segment_base(Nuvek::SEGMENT);
        cpu.guard_runaway({{program_begin, program_end}, {nuvek_code, nuvek_code + resident::SIZE}});
    }
    // The CPU stopped before code the program never wrote: where, and how far from the
    // program's end (or its start, below it).
    void runaway_stop() {
        const std::uint16_t cs = cpu.cs(), ip = cpu.ip();
        const std::uint32_t at = cpu.runaway_linear();
        const std::string where = hex_far(cs, ip);
        auto bytes = [](std::uint32_t n) { return std::to_string(n) + (n == 1 ? " byte" : " bytes"); };
        if (cpu.runaway_retranslated()) {
            set_fault("the program kept having its code translated afresh, and was stopped at " + where + " after " +
                          std::to_string(cpu.instructions_translated()) +
                          " instructions translated: a long run of code entered at ever new places (zeroes it runs"
                          " through?) or code that rewrites itself in a loop",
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

    std::uint32_t on_in(std::uint16_t port, std::uint8_t size) {
        sync();
        std::uint32_t v = bus.in(port, size, Origin::Program);
        after_access();
        return v;
    }
    void on_out(std::uint16_t port, std::uint8_t size, std::uint32_t value) {
        sync();
        bus.out(port, size, value, Origin::Program);
        after_access();
    }

    void on_interrupt(std::uint32_t intno) {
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
            }
            after_access();
            return;
        }
        if (cs == Nuvek::PSP_SEGMENT && intno == Nuvek::GATE_CALL_TRAP && at == Nuvek::PSP_CALL_TRAP) {
            call_returned = true;
            cpu.stop();
            return;
        }
        if (intno == 0x21 && dos_breaks) {
            const std::uint32_t at_linear = here - 2;
            if (dos_pass && dos_pass_at == at_linear) {
                dos_pass = false;
            } else {
                // Held before the INT itself, so the debugger shows the caller.
                cpu.set_reg32(Reg::EIP, at);
                DebugStop why;
                why.why = DebugStop::Why::DosCall;
                why.number = static_cast<std::uint8_t>(cpu.reg16(Reg::AX) >> 8);
                dos_pass = true;
                dos_pass_at = at_linear;
                stop_after_instruction(why);
                return;
            }
        }
        emit(ProbeEvent::interrupt(sched.now(), static_cast<std::uint8_t>(intno), -1, cs, at));
        cpu.enter_interrupt(static_cast<std::uint8_t>(intno));
        note_frame();
        if (vector_breaks[intno & 0xFF]) {
            DebugStop why;
            why.why = DebugStop::Why::Vector;
            why.number = static_cast<std::uint8_t>(intno);
            stop_after_instruction(why);
        }
    }

    // A CPU exception: the program's own handler on its vector is called as a 386 calls it
    // (CS:IP as the CPU left it: the faulting instruction, or the next one after a trap);
    // where the vector is still NUVEK's, the run ends with the fault named.
    void raise_exception(std::uint32_t vector, const std::string& what, bool in_slice_hook) {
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
        halted = false;
        if (vector_breaks[v]) {
            DebugStop why;
            why.why = DebugStop::Why::Vector;
            why.number = v;
            if (in_slice_hook) stop_after_instruction(why);
            else stop_for_debugger(why);
        }
    }

    // The frame an interrupt entry pushed is written from here, not by a guest store: NUVEK's
    // index of memory blocks is told, as the program's stack may lie on a block's header.
    void note_frame() {
        const std::uint16_t ss = cpu.reg16(Reg::SS), sp = cpu.reg16(Reg::SP);
        for (int k = 0; k < 6; k += 2) {
            const std::uint32_t at = real_linear(ss, sp, k);
            if (at + 2 <= Cpu::MEMORY_SIZE) nuvek.memory_written(at, 2);
        }
    }

    bool deliver_interrupt() {
        if (!cpu.interrupts_enabled() || !intr || cpu.interrupts_inhibited()) return false;
        const std::uint16_t cs = cpu.cs(), ip = cpu.ip();
        const std::uint8_t vector = pic.acknowledge();
        emit(ProbeEvent::interrupt(sched.now(), vector, vector - pic.vector_base(), cs, ip));
        try {
            cpu.enter_interrupt(vector);
        } catch (const CpuError& e) {
            set_fault(e.what(), cs, ip);
            return false;
        }
        note_frame();
        ++interrupts;
        halted = false;
        waiting_in_service = false;
        spinning = false;
        report_if();
        if (vector_breaks[vector]) {
            DebugStop why;
            why.why = DebugStop::Why::Vector;
            why.number = vector;
            stop_for_debugger(why);
        }
        return true;
    }

    // After the program ends, what it handed the UART still goes out on the line; the
    // terminal has the whole output once the transmitter is empty.
    void drain_output() {
        while ((uart.transmitter_busy() || !(uart.lsr() & Uart16450::LSR_THRE)) &&
               sched.next_event_time() != VTIME_NEVER) {
            sched.advance_to(sched.next_event_time());
        }
    }

    void draw_preempt(vtime now) {
        next_preempt = now + 1 + rng() % std::max<vtime>(1, config.preempt_max_slice);
    }

    // A preemption point the CPU passes without stopping (in an idle loop, or where nothing
    // the program did since the last one can be seen): what the run loop does at a slice
    // boundary there. Returns the next point (from the slice's start), or 0 to end the slice.
    std::uint64_t pass_preemption_point(std::uint64_t at) {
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

    void run(vtime end, const std::function<bool()>* done) {
        run_cpu(end, done);
        if (!cut_observers.empty()) told_cut(sched.now(), sched.now() >= end);
        // A runaway stopped by name is a program that ended, too: what it printed arrives.
        if (state == RunState::Exited || (state == RunState::Faulted && fault.named)) drain_output();
    }

    void run_cpu(vtime end, const std::function<bool()>* done) {
        while (state == RunState::Running && sched.now() < end && !(retracing && sched.now() >= retrace_to)) {
            if (!run_hooks.empty() && !in_run_hooks && !retracing) {
                in_run_hooks = true;   // a hook that runs the board does not call itself again
                for (auto& h : run_hooks) h();
                in_run_hooks = false;
                if (state != RunState::Running) return;
            }
            if (retracing) {
                if (held) return;
            } else if ((debugger || held) && !debug_boundary()) {
                return;
            }
            if (done && (*done)()) return;
            // A single step takes no interrupt before its instruction.
            const bool stepping = step_pending;
            if (!stepping) {
                deliver_interrupt();
                if (held) continue;
            }
            const vtime now = sched.now();
            const vtime next = std::min(end, sched.next_event_time());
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
            if (resumed) cpu.ignore_breakpoint_once(resumed_at);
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
            if (s.executed > 0) resumed = false;
            sched.advance_to(slice_start + s.executed);
            // IF is sampled where slices end; a cut made only for the debugger is not a sample,
            // so the trace is the same with and without one.
            // A replay's own stop inside a slice is not a sample either.
            const bool debugger_cut = s.end == Cpu::SliceEnd::Breakpoint || stop_pending || stepping ||
                                      (retracing && s.end == Cpu::SliceEnd::Limit && s.executed == left &&
                                       slice_start + s.executed != slice_end && s.executed != limit);
            if (!debugger_cut) report_if();
            if (state == RunState::Running) {
                if (s.end == Cpu::SliceEnd::Breakpoint && over.active && !over_done() &&
                    cs_ip_linear() == over.back && !user_breakpoints.count(over.back)) {
                    // The step's own breakpoint, reached on another stack (an interrupt
                    // handler running the same code): not its end.
                    resumed = true;
                    resumed_at = over.back;
                } else if (s.end == Cpu::SliceEnd::Breakpoint && over_done()) {
                    DebugStop why;
                    why.why = DebugStop::Why::Step;
                    stop_for_debugger(why);
                } else if (s.end == Cpu::SliceEnd::Breakpoint) {
                    DebugStop why;
                    why.why = DebugStop::Why::Breakpoint;
                    stop_for_debugger(why);
                } else if (stop_pending) {
                    stop_for_debugger(pending_why);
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
                if (cpu.fault_address(&at)) ip = static_cast<std::uint16_t>(at - segment_base(cs));
                set_fault(s.fault, cs, ip);
            } else if (s.end == Cpu::SliceEnd::Halted && state == RunState::Running) {
                halted = true;
            }
        }
    }
};

Board::Impl::Impl(BoardConfig c)
    : config(c),
      uart(sched, config.time, irq_input(IRQ_UART)),
      ports(sched),
      tick(sched, config.time, irq_input(IRQ_TICK)),
      cpu(CpuPorts{[this](std::uint16_t p, std::uint8_t s) { return on_in(p, s); },
                   [this](std::uint16_t p, std::uint8_t s, std::uint32_t v) { on_out(p, s, v); },
                   [this](std::uint32_t n) { on_interrupt(n); }}),
      nuvek(cpu, bus,
            Nuvek::Host{[this](const std::string& m) { diagnose(m); }, [this](const ProbeEvent& e) { emit(e); },
                        [this] { return sched.now(); }, config.time.cpu_ips}),
      line(
          sched, [this] { return uart.frame_time(); },
          [this](std::uint8_t byte, vtime start) {
              emit(ProbeEvent::line_rx(sched.now(), byte, start));
              uart.rx_frame_complete(byte);
          },
          [this](vtime start, vtime end) {
              emit(ProbeEvent::line_break(sched.now(), start, end));
              uart.rx_break();
          }) {
    if (config.max_quantum == 0) config.max_quantum = 1;
    cpu.set_fast_forward(config.fast_forward);
    cpu.on_soft_boundary = [this](std::uint64_t at) { return pass_preemption_point(at); };
    if (config.preempt_seed != 0) {
        preempt = true;
        rng.seed(config.preempt_seed);
        if (config.tick_jitter > 0)
            tick.jitter = [this](vtime nominal) { return nominal + rng() % (config.tick_jitter + 1); };
    }
    pic.on_int_change = [this](bool level) { on_intr(level); };
    pic.on_unmodelled = [this](const std::string& what) { diagnose(what); };
    pic.on_eoi = [this](int level, std::uint8_t ocw2) { emit(ProbeEvent::eoi(sched.now(), level, ocw2)); };
    uart.on_status_change = [this](std::uint8_t lsr) { report_uart_status(lsr); };
    bus.map(PIC_BASE, PIC_SIZE, &pic, "PIC");
    bus.map(UART_BASE, UART_SIZE, &uart, "UART");
    bus.map(I386exPortUnit::BASE, I386exPortUnit::SIZE, &ports, "I/O-port unit");
    bus.set_unmapped_reporter([this](std::uint16_t port, bool write) {
        diagnose("board: no device at port " + hex(port, 4) + "h (" + (write ? "write" : "read") + " ignored" +
                 (write ? "" : ", reads 0xFF") + ")");
    });
    bus.add_observer([this](const IoAccess& a) {
        if (probes.empty() && !scan) return;
        emit(ProbeEvent::io(sched.now(), a));
    });
    ports.on_led_change = [this](bool lit) {
        leds.push_back({sched.now(), lit});
        emit(ProbeEvent::led(sched.now(), lit));
    };
    uart.on_transmit = [this](std::uint8_t byte, Origin origin) {
        TerminalByte tb{sched.now(), byte, origin};
        terminal.push_back(tb);
        emit(ProbeEvent::line_tx(sched.now(), byte, origin, uart.last_tx_start()));
        if (retracing) return;
        for (auto& l : terminal_listeners) l(tb);
    };
}

Board::Board(BoardConfig config) : impl_(std::make_unique<Impl>(config)) {}
Board::~Board() = default;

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
    const std::uint64_t limit = mz ? Board::PROGRAM_FILE_MAX_SIZE : Board::COM_MAX_SIZE;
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
    if (size > Board::COM_MAX_SIZE)
        throw LoadError("program " + path + " is " + std::to_string(size) +
                        " bytes; a .COM program can be at most 65280 bytes");
}
}  // namespace

std::vector<std::uint8_t> Board::read_com_file(const std::string& path) {
    std::vector<std::uint8_t> image = read_program_bytes(path);
    if (is_mz(image)) throw LoadError("program " + path + " is an MZ (.EXE) executable, not a .COM program");
    check_com_size(path, image.size());
    return image;
}

ProgramFile Board::read_program_file(const std::string& path) {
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

void Board::load_com(const std::vector<std::uint8_t>& image) {
    ProgramFile p;
    p.bytes = image;
    p.dos_name = "PROGRAM.COM";
    load_program(p);
}

void Board::load_program(const ProgramFile& program) {
    Impl& m = *impl_;
    if (m.state != RunState::NotLoaded) throw std::logic_error("a program is already loaded on this board");
    ExeImage exe;
    if (program.format == ProgramFile::Format::Exe) {
        const std::string why = check_mz(program.bytes, Nuvek::PSP_SEGMENT, Nuvek::MEMORY_TOP_SEGMENT, &exe);
        if (!why.empty()) throw LoadError("an MZ (.EXE) image that cannot be loaded: " + why);
    } else if (program.bytes.empty() || program.bytes.size() > COM_MAX_SIZE) {
        throw LoadError("a .COM image must be 1 to 65280 bytes");
    }
    m.pic.reset();
    m.uart.reset();
    m.ports.reset();
    m.nuvek.boot();
    if (program.format == ProgramFile::Format::Exe) m.nuvek.load_exe(exe, program.dos_name);
    else m.nuvek.load(program.bytes, program.dos_name);
    m.program = program;
    m.exe = exe;
    m.guard_runaway();
    m.tick.start();
    m.state = RunState::Running;
    m.last_if = m.cpu.interrupts_enabled();
    // Where the line's status starts, for the probes (the UART reports only changes).
    m.report_uart_status(m.uart.lsr());
}

bool Board::load_symbols(const std::string& elf_path, std::string* error) {
    impl_->symbols_loaded = impl_->symbols.load(elf_path, error);
    return impl_->symbols_loaded;
}
const SymbolTable* Board::symbols() const { return impl_->symbols_loaded ? &impl_->symbols : nullptr; }
std::uint16_t Board::psp_segment() const { return Nuvek::PSP_SEGMENT; }
std::uint16_t Board::program_segment() const {
    return impl_->program.format == ProgramFile::Format::Exe ? impl_->exe.load_segment : Nuvek::PSP_SEGMENT;
}

void Board::type(const std::string& bytes) {
    type(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
}
void Board::type(const std::uint8_t* data, std::size_t size) {
    const vtime now = impl_->exact_now();
    impl_->told_input({BoardInput::Kind::Type, now, now, 0, std::vector<std::uint8_t>(data, data + size)});
    impl_->line.type(data, size, now);
}
void Board::type_at(vtime when, const std::string& bytes) {
    impl_->told_input({BoardInput::Kind::Type, impl_->exact_now(), when, 0, std::vector<std::uint8_t>(bytes.begin(), bytes.end())});
    impl_->line.type(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size(), when);
}
void Board::send_break() {
    const vtime now = impl_->exact_now();
    impl_->told_input({BoardInput::Kind::Break, now, now, 0, {}});
    impl_->line.send_break(impl_->config.time.from_seconds(BREAK_SECONDS), now);
}
bool Board::typing_idle() const { return impl_->line.idle(); }
vtime Board::line_settled_before() const {
    const Impl& m = *impl_;
    vtime t = std::min(m.sched.now(), m.line.in_flight_start());
    if (m.uart.transmitter_busy()) t = std::min(t, m.uart.last_tx_start());
    return t;
}
std::size_t Board::typing_queued() const { return impl_->line.queued(); }
const TerminalHistory& Board::terminal() const { return impl_->terminal; }
std::string Board::terminal_text() const {
    std::string s;
    for (const auto& b : impl_->terminal) s.push_back(static_cast<char>(b.byte));
    return s;
}
std::string Board::terminal_text(Origin origin) const {
    std::string s;
    for (const auto& b : impl_->terminal)
        if (b.origin == origin) s.push_back(static_cast<char>(b.byte));
    return s;
}
void Board::on_terminal_byte(std::function<void(const TerminalByte&)> fn) {
    impl_->terminal_listeners.push_back(std::move(fn));
}

RunState Board::state() const { return impl_->state; }
int Board::exit_status() const { return impl_->exit_status; }
const Fault& Board::fault() const { return impl_->fault; }
vtime Board::now() const { return impl_->exact_now(); }
const TimeConfig& Board::time() const { return impl_->config.time; }

void Board::run_for(vtime span) { impl_->run(impl_->sched.now() + span, nullptr); }
bool Board::run_until(const std::function<bool()>& done, vtime limit) {
    impl_->run(impl_->sched.now() + limit, &done);
    return done();
}
vtime Board::quiet_until() const {
    const Impl& m = *impl_;
    const vtime now = m.exact_now();
    if (m.state != RunState::Running || m.held || m.in_slice) return now;
    if (!(m.halted || m.waiting_in_service || m.spinning)) return now;
    if (m.intr && m.cpu.interrupts_enabled()) return now;   // a request is ready to be taken
    const vtime next = m.sched.next_event_time();
    // The tick's falling edge only takes IRQ0 low, which an edge-triggered PIC does not act
    // on: quiet on past it, to the next event after it (the next rising edge at the latest).
    const vtime rise = m.tick.rise_after_fall();   // not known with jitter: then not skipped
    if (next == m.tick.next_fall() && rise != VTIME_NEVER && !m.pic.level_triggered() && !m.pic.initialising())
        return std::min(m.sched.second_event_time(), rise);
    return next;
}
std::uint64_t Board::ticks_so_far() const { return impl_->tick.edges(); }

std::string Board::whereabouts() const {
    const Impl& m = *impl_;
    if (m.state != RunState::Running) return "";
    const std::uint16_t cs = m.cpu.cs(), ip = m.cpu.ip();
    const std::uint32_t at = real_linear(cs, ip);
    const bool if_on = m.cpu.interrupts_enabled();
    std::string where = hex_far(cs, ip);
    const std::string symbol = m.symbol_at(cs, ip);
    if (!symbol.empty()) where += " (" + symbol + ")";
    where += ": " + m.instruction_at(cs, ip);
    std::string doing;
    // The flag is down again once the event the service waits for is due; the CPU is at the
    // gate all the same.
    if (m.waiting_in_service || (cs == Nuvek::SEGMENT && ip == resident::DOS_GATE)) {
        // At NUVEK's gate: the program's INT 21h is the return address on the stack.
        const std::uint16_t ss = m.cpu.reg16(Reg::SS), sp = m.cpu.reg16(Reg::SP);
        const std::uint32_t ip_at = real_linear(ss, sp, Nuvek::FRAME_IP), cs_at = real_linear(ss, sp, Nuvek::FRAME_CS);
        doing = "waiting in INT 21h function " + hex(m.cpu.reg16(Reg::AX) >> 8, 2) + "h";
        if (ip_at + 2 <= Cpu::MEMORY_SIZE && cs_at + 2 <= Cpu::MEMORY_SIZE) {
            const std::uint16_t ret_ip = m.cpu.read16(ip_at), ret_cs = m.cpu.read16(cs_at);
            doing += ", called at " + hex_far(ret_cs, static_cast<std::uint16_t>(ret_ip - 2));
        }
    } else if (m.halted) {
        doing = if_on ? "halted (HLT), waiting for an interrupt" : "halted (HLT) with interrupts off, for good";
    } else {
        const std::uint32_t nuvek = segment_base(Nuvek::SEGMENT);
        const bool in_nuvek = at >= nuvek && at < nuvek + resident::SIZE;
        const bool in_program = at >= m.program_begin && at < m.program_end;
        // Said from the code alone, so that the verdict is the same with and without
        // fast-forward: a jump to itself spins.
        std::uint8_t code[3] = {};
        if (at < Cpu::MEMORY_SIZE) m.cpu.read(at, code, std::min<std::uint32_t>(sizeof code, Cpu::MEMORY_SIZE - at));
        const bool spins = (code[0] == 0xEB && code[1] == 0xFE) || (code[0] == 0xE9 && code[1] == 0xFD && code[2] == 0xFF);
        doing = spins ? "spinning on a jump to itself" : "running";
        // With the program's symbols, a data object of its own that CS:IP is in.
        std::string data;
        if (in_program && m.symbols_loaded && cs == Nuvek::PSP_SEGMENT)
            for (const SymbolTable::Symbol& sym : m.symbols.around(ip + 1u, 4, 0))
                if (!sym.function && sym.size > 0 && ip >= sym.address && ip - sym.address < sym.size) data = sym.name;
        if (in_nuvek) doing += " in NUVEK";
        else if (!data.empty()) doing += ", executing data (" + data + ")";
        else if (!in_program) doing += ", executing memory outside the program's image (data, or code it wrote)";
        if (!if_on) doing += spins ? " with interrupts off, for good" : ", with interrupts off";
    }
    return where + ", " + doing;
}

void Board::restart() {
    Impl& m = *impl_;
    if (m.state == RunState::NotLoaded) throw std::logic_error("no program is loaded on this board");
    m.told_input({BoardInput::Kind::Restart, m.exact_now(), m.exact_now(), 0, {}});
    m.tick.stop();
    m.pic.reset();
    m.uart.reset();
    m.ports.reset();
    m.cpu.reset_debug_registers();
    m.nuvek.boot();
    if (m.program.format == ProgramFile::Format::Exe) m.nuvek.load_exe(m.exe, m.program.dos_name);
    else m.nuvek.load(m.program.bytes, m.program.dos_name);
    m.guard_runaway();
    m.tick.start();
    m.state = RunState::Running;
    m.exit_status = 0;
    m.fault = Fault{};
    m.waiting_in_service = m.halted = m.spinning = m.call_returned = false;
    m.end_over();
    m.last_if = m.cpu.interrupts_enabled();
    m.report_uart_status(m.uart.lsr());
}

void Board::on_run(std::function<void()> fn) { impl_->run_hooks.push_back(std::move(fn)); }
void Board::set_unpaced(bool unpaced) { impl_->unpaced = unpaced; }
bool Board::unpaced() const { return impl_->unpaced; }

bool Board::led() const { return impl_->ports.led_lit(); }
const History<LedChange>& Board::led_history() const { return impl_->leds; }
FarPtr Board::vector(std::uint8_t n) const {
    return {impl_->cpu.read16(n * 4u + 2), impl_->cpu.read16(n * 4u)};
}
FarPtr Board::nuvek_vector(std::uint8_t n) const { return impl_->nuvek.boot_vector(n); }

BoardSnapshot Board::snapshot() const {
    const Impl& m = *impl_;
    BoardSnapshot s;
    s.state = m.state;
    s.exit_status = m.exit_status;
    s.now = m.exact_now();
    s.seconds = m.config.time.to_seconds(s.now);
    s.ticks = m.tick.edges();
    s.interrupts_delivered = m.interrupts;
    s.cpu.cs = m.cpu.cs();
    s.cpu.ip = m.cpu.ip();
    s.cpu.interrupts_enabled = m.cpu.interrupts_enabled();
    s.cpu.halted = m.halted;
    s.cpu.waiting_in_service = m.waiting_in_service;
    s.led_lit = m.ports.led_lit();
    auto look_at = [this](std::uint8_t n) {
        VectorSnapshot v;
        v.number = n;
        v.handler = vector(n);
        if (v.handler == nuvek_vector(n)) v.owner = VectorOwner::Nuvek;
        else if (v.handler.segment == Nuvek::PSP_SEGMENT) v.owner = VectorOwner::Program;
        else v.owner = VectorOwner::Other;
        return v;
    };
    s.vector_0c = look_at(0x0C);
    s.vector_1c = look_at(0x1C);
    s.pic.imr = m.pic.imr();
    s.pic.irr = m.pic.irr();
    s.pic.isr = m.pic.isr();
    s.pic.vector_base = m.pic.vector_base();
    s.pic.int_output = m.intr;
    s.irq4_masked = s.pic.masked(IRQ_UART);
    s.uart.ier = m.uart.ier();
    s.uart.iir = m.uart.iir();
    s.uart.lcr = m.uart.lcr();
    s.uart.lsr = m.uart.lsr();
    s.uart.mcr = m.uart.mcr();
    s.uart.msr = m.uart.msr();
    s.uart.scr = m.uart.scr();
    s.uart.divisor = m.uart.divisor();
    s.uart.frame_time = m.uart.frame_time();
    s.uart.irq = m.uart.irq_level();
    s.uart.transmitter_busy = m.uart.transmitter_busy();
    s.uart.overruns = m.uart.overrun_count();
    s.typing_queued = m.line.queued();
    return s;
}
std::uint32_t Board::overrun_count() const { return impl_->uart.overrun_count(); }
std::uint64_t Board::interrupts_delivered() const { return impl_->interrupts; }
const History<std::string>& Board::diagnostics() const { return impl_->diagnostics; }
void Board::on_diagnostic(std::function<void(const std::string&)> fn) {
    impl_->diagnostic_listeners.push_back(std::move(fn));
}
void Board::add_probe(ProbeSink sink) { impl_->probes.push_back(std::move(sink)); }

std::vector<std::uint8_t> Board::read_memory(std::uint32_t linear, std::size_t size) const {
    std::vector<std::uint8_t> v(size);
    if (size) impl_->cpu.read(linear, v.data(), size);
    return v;
}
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
    return static_cast<std::uint16_t>(s->address);
}
std::uint32_t Board::read_global(const std::string& name, unsigned size) const {
    std::uint32_t at = real_linear(Nuvek::PSP_SEGMENT, global_offset(name));
    std::uint32_t v = 0;
    for (unsigned i = 0; i < size; ++i) v |= static_cast<std::uint32_t>(impl_->cpu.read8(at + i)) << (8 * i);
    return v;
}
void Board::write_global(const std::string& name, unsigned size, std::uint32_t value) {
    std::uint32_t at = real_linear(Nuvek::PSP_SEGMENT, global_offset(name));
    std::vector<std::uint8_t> bytes(size);
    for (unsigned i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(value >> (8 * i));
    write_memory(at, bytes);
}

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
    std::uint16_t sp = m.cpu.reg16(Reg::SS) == psp ? m.cpu.reg16(Reg::SP) : 0xFF00;
    sp &= 0xFFFC;
    for (Reg r : {Reg::DS, Reg::ES, Reg::SS}) m.cpu.set_reg16(r, psp);
    m.cpu.set_reg32(Reg::ESP, sp);
    std::vector<std::uint32_t> a(args);
    for (auto it = a.rbegin(); it != a.rend(); ++it) {
        m.cpu.push16(static_cast<std::uint16_t>(*it >> 16));
        m.cpu.push16(static_cast<std::uint16_t>(*it));
    }
    m.cpu.push16(0);  // calll's 32-bit return address: the trap in the PSP
    m.cpu.push16(Nuvek::PSP_CALL_TRAP);
    m.cpu.set_flags(Cpu::FLAG_IF);
    m.cpu.jump(psp, target);
    m.call_returned = false;
    m.waiting_in_service = false;
    m.halted = m.spinning = false;
    const std::function<bool()> returned_yet = [&m] { return m.call_returned; };
    m.run(m.sched.now() + limit, &returned_yet);
    bool returned = m.call_returned;
    std::uint32_t result = m.cpu.reg32(Reg::EAX);
    if (m.state != RunState::Running) {
        throw std::runtime_error("call of " + function + " ended the run (" +
                                 (m.state == RunState::Faulted ? m.fault.what + " at " + hex_far(m.fault.cs, m.fault.ip)
                                                               : std::string("program exited")) + ")");
    }
    restore();
    if (!returned) throw std::runtime_error("call of " + function + " did not return within " + std::to_string(limit) + " instructions");
    return result;
}
bool Board::call_returned() const { return impl_->call_returned; }

void Board::guard_writes(std::vector<Range> allowed, bool stop_on_stray) {
    Impl& m = *impl_;
    m.allowed_writes = std::move(allowed);
    m.stop_on_stray = stop_on_stray;
    if (m.guarding) return;
    m.guarding = true;
    m.cpu.watch_writes(0, Cpu::MEMORY_SIZE, [&m](std::uint32_t linear, unsigned size) {
        for (const Range& r : m.allowed_writes)
            if (linear >= r.begin && linear + size <= r.end) return;
        const std::uint16_t cs = m.cpu.cs();
        const std::uint32_t nuvek_base = segment_base(Nuvek::SEGMENT);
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
    if (data == 0) throw std::out_of_range("the program's symbols do not mark the start of its data");
    return {{base + data, base + 0x10000}};
}

const std::vector<StrayWrite>& Board::stray_writes() const { return impl_->strays; }
std::uint64_t Board::stray_write_count() const { return impl_->stray_count; }

void Board::set_debugger(BoardDebugger* debugger) { impl_->debugger = debugger; }
bool Board::has_debugger() const { return impl_->debugger != nullptr; }
void Board::hold(DebugStop why) {
    if (impl_->held) return;
    impl_->stop_for_debugger(why);
}
bool Board::held() const { return impl_->held; }
const DebugStop& Board::hold_reason() const { return impl_->hold_why; }
std::string Board::hold_text() const {
    const Impl& m = *impl_;
    if (!m.held) return "";
    std::string where;
    const std::uint16_t cs = m.cpu.cs(), ip = m.cpu.ip();
    if (m.symbols_loaded && cs == Nuvek::PSP_SEGMENT) where = m.symbols.describe(ip);
    if (where.empty()) where = (cs == Nuvek::SEGMENT ? "NUVEK " : "") + hex_far(cs, ip);
    switch (m.hold_why.why) {
        case DebugStop::Why::Start: return "held for gdb before the first instruction, at " + where;
        case DebugStop::Why::Breakpoint: return "stopped by gdb at " + where + " (breakpoint)";
        case DebugStop::Why::Watchpoint:
            return "stopped by gdb at " + where + " (" + (m.hold_why.write ? "write" : "read") + " of " +
                   hex(m.hold_why.linear, 5) + ")";
        case DebugStop::Why::DosCall:
            return "stopped at INT 21h function " + hex(m.hold_why.number, 2) + "h at " + where;
        case DebugStop::Why::Vector:
            return "stopped on an interrupt through vector " + hex(m.hold_why.number, 2) + "h at " + where;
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
    if (!m.held) return;
    if (single_step) m.told_input({BoardInput::Kind::Step, m.exact_now(), m.exact_now(), 0, {}});
    m.held = false;
    m.step_pending = single_step;
    m.resumed = true;
    m.resumed_at = m.cs_ip_linear();
}
bool Board::resume_over_dos_call() {
    Impl& m = *impl_;
    if (!m.held || m.state != RunState::Running) return false;
    const std::uint32_t at = m.cs_ip_linear();
    if (at < m.program_begin || at + 2 > m.program_end) return false;
    if (m.cpu.read8(at) != 0xCD || (m.cpu.read8(at + 1) != 0x21 && m.cpu.read8(at + 1) != 0x20)) return false;
    static const Reg saved[] = {Reg::EAX, Reg::EBX, Reg::ECX, Reg::EDX,
                                Reg::ESI, Reg::EDI, Reg::EBP, Reg::ESP,
                                Reg::EFLAGS, Reg::CS, Reg::SS, Reg::DS,
                                Reg::ES, Reg::FS, Reg::GS, Reg::EIP};
    m.over.regs.clear();
    for (Reg r : saved) m.over.regs.emplace_back(r, m.cpu.reg32(r));
    m.over.back = at + 2;
    m.over.ss = m.cpu.reg16(Reg::SS);
    m.over.sp = m.cpu.reg16(Reg::SP);
    m.over.active = true;
    m.cpu.add_breakpoint(m.over.back);
    resume();
    return true;
}
void Board::add_breakpoint(std::uint32_t linear) {
    impl_->user_breakpoints.insert(linear);
    impl_->cpu.add_breakpoint(linear);
}
void Board::remove_breakpoint(std::uint32_t linear) {
    impl_->user_breakpoints.erase(linear);
    if (!(impl_->over.active && impl_->over.back == linear)) impl_->cpu.remove_breakpoint(linear);
}
int Board::add_watchpoint(std::uint32_t linear, std::uint32_t size, WatchKind kind) {
    Impl& m = *impl_;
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
    const int handle = m.next_watchpoint++;
    m.watchpoints.emplace_back(handle, cpu_handle);
    return handle;
}
void Board::remove_watchpoint(int handle) {
    Impl& m = *impl_;
    for (auto it = m.watchpoints.begin(); it != m.watchpoints.end(); ++it) {
        if (it->first != handle) continue;
        m.cpu.remove_access_watch(it->second);
        m.watchpoints.erase(it);
        return;
    }
}
void Board::break_on_dos(bool on) { impl_->dos_breaks = on; }
bool Board::breaks_on_dos() const { return impl_->dos_breaks; }
void Board::break_on_vector(std::uint8_t vector, bool on) { impl_->vector_breaks[vector] = on; }
bool Board::breaks_on_vector(std::uint8_t vector) const { return impl_->vector_breaks[vector]; }
void Board::kill() {
    Impl& m = *impl_;
    if (m.state != RunState::Running) return;
    m.state = RunState::Killed;
    m.held = false;
    m.cpu.stop();
}

Scheduler& Board::scheduler() { return impl_->sched; }
IoBus& Board::bus() { return impl_->bus; }
Pic8259& Board::pic() { return impl_->pic; }
Uart16450& Board::uart() { return impl_->uart; }
I386exPortUnit& Board::port_unit() { return impl_->ports; }
TickSource& Board::tick() { return impl_->tick; }
Cpu& Board::cpu() { return impl_->cpu; }

void Board::on_input(std::function<void(const BoardInput&)> fn) { impl_->input_observers.push_back(std::move(fn)); }
void Board::on_cut(std::function<void(vtime, bool)> fn) { impl_->cut_observers.push_back(std::move(fn)); }
bool Board::retracing() const { return impl_->retracing; }
void Board::retrace(vtime to, vtime planned_end, const ProbeSink* scan) {
    Impl& m = *impl_;
    if (m.in_slice || m.retracing) throw std::logic_error("Board::retrace: called inside a run");
    m.retracing = true;
    m.retrace_to = to;
    m.scan = scan;
    try {
        if (to > m.sched.now()) m.run(std::max(to, planned_end), nullptr);
    } catch (...) {
        m.retracing = false;
        m.scan = nullptr;
        throw;
    }
    m.retracing = false;
    m.scan = nullptr;
}
void Board::replay_input(const BoardInput& in) {
    Impl& m = *impl_;
    const bool was = m.retracing;
    m.retracing = true;
    try {
        switch (in.kind) {
            case BoardInput::Kind::Type:
                m.line.type(in.bytes.data(), in.bytes.size(), in.when);
                break;
            case BoardInput::Kind::Break: send_break(); break;
            case BoardInput::Kind::Memory: write_memory(in.linear, in.bytes); break;
            case BoardInput::Kind::Step:
                m.held = false;
                m.step_pending = true;
                break;
            case BoardInput::Kind::Restart: restart(); break;
            case BoardInput::Kind::Registers: break;   // the history puts them back itself
        }
    } catch (...) {
        m.retracing = was;
        throw;
    }
    m.retracing = was;
}
bool Board::take_pending_interrupt() {
    Impl& m = *impl_;
    if (m.in_slice || m.state != RunState::Running || m.retracing) return false;
    // Taken again in a stretch already shown: quiet as the rest of it.
    m.retracing = true;
    bool taken = false;
    try {
        taken = m.deliver_interrupt();
    } catch (...) {
        m.retracing = false;
        throw;
    }
    m.retracing = false;
    return taken;
}

// The parts each give their own state; the run loop's fields are copied here.
BoardState Board::save_state() const {
    const Impl& m = *impl_;
    if (m.in_slice) throw std::logic_error("Board::save_state: called inside a slice");
    BoardState s;
    s.cpu = m.cpu.state();
    s.scheduler = m.sched.state();
    s.pic = m.pic.state();
    s.uart = m.uart.state();
    s.ports = m.ports.state();
    s.tick = m.tick.state();
    s.line = m.line.state();
    s.nuvek = m.nuvek.state();
    s.run = {m.state, m.fault, m.exit_status, m.waiting_in_service, m.halted, m.spinning, m.call_returned,
             m.intr, m.last_if, m.interrupts, m.rng, m.next_preempt, m.strays, m.stray_count};
    s.terminal = m.terminal;
    s.leds = m.leds;
    s.diagnostics = m.diagnostics;
    return s;
}

void Board::restore_state(const BoardState& s) {
    Impl& m = *impl_;
    if (m.in_slice) throw std::logic_error("Board::restore_state: called inside a slice");
    // What may be refused is refused before anything changes.
    m.cpu.check_restorable(s.cpu);
    m.sched.check_restorable(s.scheduler);
    m.cpu.restore(s.cpu);
    m.sched.restore(s.scheduler);
    m.pic.restore(s.pic);
    m.uart.restore(s.uart);
    m.ports.restore(s.ports);
    m.tick.restore(s.tick);
    m.line.restore(s.line);
    m.nuvek.restore(s.nuvek);
    const BoardState::Run& r = s.run;
    m.state = r.state;
    m.fault = r.fault;
    m.exit_status = r.exit_status;
    m.waiting_in_service = r.waiting_in_service;
    m.halted = r.halted;
    m.spinning = r.spinning;
    m.call_returned = r.call_returned;
    m.intr = r.intr;
    m.last_if = r.last_if;
    m.interrupts = r.interrupts;
    m.rng = r.rng;
    m.next_preempt = r.next_preempt;
    m.strays = r.strays;
    m.stray_count = r.stray_count;
    m.terminal = s.terminal;
    m.leds = s.leds;
    m.diagnostics = s.diagnostics;
}

}  // namespace exboard
