// Inside the board: Board::Impl, the parts it owns and the state the run keeps between two
// slices. Only board/'s own files include this; everything above reads board.h.
#pragma once
#include "board/board.h"


#include <algorithm>
#include <deque>
#include <iterator>
#include <random>
#include <set>

#include "devices/i386ex_ports.h"
#include "devices/interrupt_controllers.h"
#include "devices/pic8259.h"
#include "devices/pit8254.h"
#include "devices/uart16450.h"
#include "machine/cpu.h"
#include "machine/io_bus.h"
#include "machine/scheduler.h"
#include "machine/serial_line.h"
#include "machine/unicorn_quirks.h"
#include "board/disassembly.h"
#include "board/serial_port.h"
#include "board/symbols.h"
#include "board/tick_wire.h"
#include "board/wiring.h"
#include "nuvek/nuvek.h"
#include "nuvek/resident.h"
#include "machine/hex.h"

namespace exboard {

static_assert(Uart16450::LSR_DR == UART_STATUS_DR && Uart16450::LSR_THRE == UART_STATUS_THRE,
              "the probes' UART status bits are the 16450's");

constexpr std::uint16_t PIC_SIZE = 2, UART_SIZE = 8, TIMER_SIZE = 4;

// What the board keeps for the debugger: whether it holds the board and why, the step and the
// stop it owes it, the breaks it was asked for, and a step over a DOS call under way.
struct DebugHold {
    BoardDebugger* debugger = nullptr;
    bool held = false;
    DebugStop why;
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
    int next_watchpoint = 1;
};

struct Board::Impl {
    explicit Impl(BoardConfig c);

    BoardConfig config;
    Scheduler sched;
    IoBus bus;
    // The parts made from the board's tables, a row each, in the tables' order (a deque keeps
    // each where it was made: their callbacks point at them). The two interrupt controllers
    // are one cascade, wired inside InterruptControllers; the rows say where each one sits.
    // The ports of the interrupt controllers and the UARTs (base, size), the watchers being told
    // of the program's writes to them: filled while the parts are wired, so made before them.
    std::vector<std::pair<std::uint16_t, std::uint16_t>> watched_ports;
    InterruptControllers controllers;
    std::deque<SerialPort> serial;   // port n is serial[n]
    std::deque<Pit8254> timers;
    // The master controller, whose INT output is the CPU's INTR, the timer unit whose counter
    // 0 makes the tick, and the wire from it to IR0: the ones the run loop drives by name.
    Pic8259& pic;
    I386exPortUnit ports;
    Pit8254& timer;
    TickWire tick;
    Cpu cpu;
    Nuvek nuvek;
    Pic8259& wire_interrupt_controllers();
    Pit8254& wire_timers();
    // The tick's count for counter 0 at the timer's clock, and that clock (see board.cpp).
    static std::uint32_t tick_count(const TimeConfig& time);
    static std::uint32_t timer_clock(const TimeConfig& time) { return time.tick_hz * tick_count(time); }
    void wire_serial_port(unsigned number, const SerialPortRow& row);
    // Port `number`, or std::out_of_range naming it and the ports there are.
    SerialPort& serial_port(unsigned number);
    const SerialPort& serial_port(unsigned number) const { return const_cast<Impl*>(this)->serial_port(number); }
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
    // What the other ports sent, port n at other_output[n - 1].
    std::vector<TerminalHistory> other_output;
    TerminalHistory& output_of(unsigned number);
    const TerminalHistory& output_of(unsigned number) const { return const_cast<Impl*>(this)->output_of(number); }
    std::vector<std::function<void(unsigned, const TerminalByte&, vtime)>> transmit_listeners, wiring_listeners;
    History<LedChange> leds{Board::LED_HISTORY};
    History<std::string> diagnostics{Board::DIAGNOSTICS_HISTORY};
    std::vector<std::function<void(const TerminalByte&)>> terminal_listeners;
    std::vector<std::function<void(const std::string&)>> diagnostic_listeners;
    std::vector<ProbeSink> probes;
    std::vector<BoardWatcher*> watchers;
    // Inside the CPU's own port access: what the chips report then is the program's doing.
    bool program_access = false;
    template <typename F>
    void tell(F&& f) {
        for (BoardWatcher* w : watchers) f(*w);
    }
    // The instruction running now: inside a slice, the one the CPU last started (a port
    // access's), else CS:IP.
    Place place_now() const {
        const std::uint16_t cs = cpu.cs();
        std::uint32_t linear = 0;
        const std::uint32_t base = segment_base(cs);
        if (in_slice && cpu.last_instruction(&linear) && linear >= base && linear - base <= 0xFFFF)
            return {cs, static_cast<std::uint16_t>(linear - base)};
        return {cs, cpu.ip()};
    }
    // An interrupt has just been entered (its frame pushed, CS:IP at the handler).
    void entered(std::uint8_t vector, int irq, std::uint16_t from_cs, std::uint16_t from_ip) {
        if (watchers.empty()) return;
        InterruptEntry e;
        e.when = exact_now();
        e.vector = vector;
        e.irq = irq;
        e.from = {from_cs, from_ip};
        e.handler = {cpu.cs(), cpu.ip()};
        e.ss = cpu.reg16(Reg::SS);
        e.sp = cpu.reg16(Reg::SP);
        tell([&](BoardWatcher& w) { w.interrupt_entered(e); });
    }
    // What NUVEK reports: to the probes, and its services' calls to the watchers.
    void nuvek_event(const ProbeEvent& e) {
        if (!watchers.empty() && e.kind == ProbeKind::Dos)
            tell([&](BoardWatcher& w) { w.dos_called(Place{e.cs, e.ip}, e.number); });
        if (!watchers.empty() && e.kind == ProbeKind::Vector)
            tell([&](BoardWatcher& w) {
                w.vector_set(Place{e.cs, e.ip}, e.vector,
                             FarPtr{static_cast<std::uint16_t>(e.value >> 16), static_cast<std::uint16_t>(e.value)});
            });
        emit(e);
    }
    std::vector<std::function<void()>> run_hooks;
    std::vector<std::function<void()>> retrace_hooks;   // Board::on_retrace_run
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
    std::function<vtime()> horizon;   // Board::set_horizon
    vtime horizon_at() const { return horizon ? horizon() : VTIME_NEVER; }
    bool in_run_hooks = false, unpaced = false;
    // The program as loaded, for a restart.
    ProgramFile program;
    ExeImage exe;
    // Every part put back as at power-on, NUVEK booted and the program loaded afresh: the run
    // starts (see power_on.cpp).
    void power_on();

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
    DebugHold hold;
    void end_over();
    // The step's end: back after the INT, on the stack the INT was made on.
    bool over_done() const;

    std::uint32_t cs_ip_linear() const { return real_linear(cpu.cs(), cpu.ip()); }
    void stop_for_debugger(const DebugStop& why);
    // A stop found inside a slice: the slice ends after the present instruction.
    void stop_after_instruction(const DebugStop& why, bool in_memory_hook = false);
    // Between two slices: false when the board is held (and stays so for now).
    bool debug_boundary();

    // A stop asked for during a step over a DOS call is not made inside NUVEK: while the
    // service waits, the CPU goes back to the program's INT (the service is called afresh
    // later; what it was given so far it keeps); while it runs, the stop waits for its end.
    bool over_defers_stop();

    // The CPU's IF last reported, to report only changes (the CPU has no output for it).
    bool last_if = false;

    // Interrupt input `irq` (0-7 the master's, 8-15 the slave's), with the probe watching
    // its level.
    IrqLine irq_input(int irq) {
        return [this, irq](bool level) {
            emit(ProbeEvent::irq_level(sched.now(), irq, level));
            tell([&](BoardWatcher& w) { w.irq_level(irq, level); });
            controllers.set_irq(irq, level);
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

    void report_uart_status(const SerialPort& port, std::uint8_t lsr) {
        emit(ProbeEvent::uart_status(sched.now(), port.number, lsr));
        if (!watchers.empty() && (lsr & Uart16450::LSR_DR))
            tell([&](BoardWatcher& w) { w.uart_received(port.row.base); });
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

    void set_fault(const std::string& what, std::uint16_t cs, std::uint16_t ip, bool named = false);

    // The loaded program's extent, linear: from its PSP to the end of its image.
    std::uint32_t program_begin = 0, program_end = 0;
    void guard_runaway();
    // The CPU stopped before code the program never wrote: where, and how far from the
    // program's end (or its start, below it).
    void runaway_stop();

    // A port access by the program, from inside a slice: the devices see the exact time.
    // Inline: the polling loops of students' programs make one every few instructions.
    std::uint32_t on_in(std::uint16_t port, std::uint8_t size) {
        sync();
        program_access = true;
        std::uint32_t v = bus.in(port, size, Origin::Program);
        program_access = false;
        after_access();
        return v;
    }
    void on_out(std::uint16_t port, std::uint8_t size, std::uint32_t value) {
        sync();
        program_access = true;
        bus.out(port, size, value, Origin::Program);
        program_access = false;
        if (!watchers.empty()) told_port_written(port, size, value);
        after_access();
    }

    // The watchers are told of the program's writes to the interrupt controllers and the UARTs.
    void told_port_written(std::uint16_t port, std::uint8_t size, std::uint32_t value);
    void on_interrupt(std::uint32_t intno);

    // A CPU exception: the program's own handler on its vector is called as a 386 calls it
    // (CS:IP as the CPU left it: the faulting instruction, or the next one after a trap);
    // where the vector is still NUVEK's, the run ends with the fault named.
    void raise_exception(std::uint32_t vector, const std::string& what, bool in_slice_hook);

    // The frame an interrupt entry pushed is written from here, not by a guest store: NUVEK's
    // index of memory blocks is told, as the program's stack may lie on a block's header.
    void note_frame();

    bool deliver_interrupt();

    // After the program ends, what it handed the UART still goes out on the line; the
    // terminal has the whole output once the transmitter is empty.
    void drain_output();

    void draw_preempt(vtime now);

    // A preemption point the CPU passes without stopping (in an idle loop, or where nothing
    // the program did since the last one can be seen): what the run loop does at a slice
    // boundary there. Returns the next point (from the slice's start), or 0 to end the slice.
    std::uint64_t pass_preemption_point(std::uint64_t at);

    void run(vtime end, const std::function<bool()>* done);

    void run_cpu(vtime end, const std::function<bool()>* done);
};

}  // namespace exboard
