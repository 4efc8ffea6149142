/*
 * Builds the emulated board from three tables of parts, joins them to a CPU and an I/O bus, and
 * carries out the calls made on Board through its Impl. The constructor does the wiring with
 * callbacks: devices raise their interrupt inputs, the interrupt controllers drive the CPU, and
 * serial bytes, LED changes and port accesses go out as histories, probe events and listener
 * calls. A program has to be loaded before the board can be restarted. Input from outside is first
 * told to the input observers and then applied, so that a stretch can be gone through again
 * quietly with retrace and replay_input. Saving and restoring copy the parts and the run loop's
 * fields, and are refused inside a slice.
 */
#include "board/board_impl.h"
#include "board/board_state.h"

namespace exboard {

namespace {

// The board's parts and where they sit, one row a part: a part more is a row more.
// The master is the first row, the slave (on the master's IR2) the second.
constexpr InterruptControllerRow INTERRUPT_CONTROLLERS[] = {{"PIC", Pic8259::Role::Master, 0x20, 0xF020},
                                                            {"slave PIC", Pic8259::Role::Slave, 0xA0, 0xF0A0}};
// A row's place is its port number: the constructor passes the index on, and output_of and the
// input calls count on it. The columns are the name, the usual base, the expanded base and the
// IRQ. Both IRQs are below 8, so both ports interrupt through the master.
constexpr SerialPortRow SERIAL_PORTS[] = {{"SIO0", 0x3F8, 0xF4F8, 4}, {"SIO1", 0x2F8, 0xF8F8, 3}};
// TMROUT0 is the tick on the master's IR0; TMROUT1 and TMROUT2 are the slave's IR2 and IR3.
constexpr TimerRow TIMERS[] = {{"timer", 0x40, 0xF040, {0, 10, 11}}};

// NUVEK has these bases as constants of its own, so moving a part in a table without changing them
// stops the build. The usual bases alone are compared, not the expanded ones.
static_assert(INTERRUPT_CONTROLLERS[0].base == Nuvek::PIC_PORT && SERIAL_PORTS[SIO0].base == Nuvek::CONSOLE_PORT &&
                  TIMERS[0].base == Nuvek::TIMER_PORT,
              "NUVEK knows the board's ports");
static_assert(INTERRUPT_CONTROLLERS[0].role == Pic8259::Role::Master &&
                  INTERRUPT_CONTROLLERS[1].role == Pic8259::Role::Slave,
              "the cascade's master first");

// The largest count counter 0 can make the tick with, so that the boot firmware's square
// wave (the full range) is low for at least one tick's count when NUVEK takes over.
constexpr std::uint32_t LONGEST_TICK_COUNT = 32768;

}  // namespace

// Members are made in the order of their declaration, whatever the order here. The two wire
// functions run while that goes on and use sched, config, controllers, timers, bus and
// watched_ports, which must therefore be declared before pic and timer. The callbacks merely
// capture `this`, so what they call may be made later. A tick rate that tick_count refuses makes
// the whole construction throw.
Board::Impl::Impl(BoardConfig c)
    : config(c),
      pic(wire_interrupt_controllers()),
      ports(sched),
      timer(wire_timers()),
      tick(sched, timer, irq_input(TIMERS[0].irq[0])),
      cpu(CpuPorts{[this](std::uint16_t p, std::uint8_t s) { return on_in(p, s); },
                   [this](std::uint16_t p, std::uint8_t s, std::uint32_t v) { on_out(p, s, v); },
                   [this](std::uint32_t n) { on_interrupt(n); }}),
      nuvek(cpu, bus,
            Nuvek::Host{[this](const std::string& m) { diagnose(m); }, [this](const ProbeEvent& e) { nuvek_event(e); },
                        [this] { return sched.now(); }, config.time.cpu_ips,
                        static_cast<std::uint16_t>(tick_count(config.time))}) {
    // Connected once every member is made: connecting drives the output's level at once.
    timer.connect(0, [this](bool level) { tick.tmrout0(level); });
    // wire_timers adds the timers in table order, so timers[u] belongs to TIMERS[u]. Output 0 is
    // left out because it goes to the tick's wire above; for the one row here, output 1 goes to
    // IRQ 10 and output 2 to IRQ 11, the slave's inputs 2 and 3.
    for (std::size_t u = 0; u < timers.size(); ++u)
        for (int n = 1; n < 3; ++n) timers[u].connect(n, irq_input(TIMERS[u].irq[n]));
    // Zero is taken as 1, so code that reads the quantum after construction can count on at least
    // one.
    if (config.max_quantum == 0) config.max_quantum = 1;
    cpu.set_fast_forward(config.fast_forward);
    cpu.on_soft_boundary = [this](std::uint64_t at) { return pass_preemption_point(at); };
    // Seed 0 means no random preemption, and no tick jitter either, whatever tick_jitter says. The
    // jitter is drawn from 0 to tick_jitter inclusive: with 3 the remainder by 4 gives 0, 1, 2 or
    // 3. The draws come from rng, which a saved state includes, so a restored run goes on with the
    // same sequence.
    if (config.preempt_seed != 0) {
        preempt = true;
        rng.seed(config.preempt_seed);
        if (config.tick_jitter > 0) tick.jitter = [this] { return static_cast<vtime>(rng() % (config.tick_jitter + 1)); };
    }
    // wire_serial_port appends to `serial`, so row n becomes serial[n]. This loop has to stay
    // ahead of the mapping of the I/O-port unit.
    for (std::size_t n = 0; n < std::size(SERIAL_PORTS); ++n)
        wire_serial_port(static_cast<unsigned>(n), SERIAL_PORTS[n]);
    bus.map(I386exPortUnit::BASE, I386exPortUnit::SIZE, &ports, "I/O-port unit");
    bus.set_unmapped_reporter([this](std::uint16_t port, bool write) {
        diagnose("board: no device at port " + hex(port, 4) + "h (" + (write ? "write" : "read") + " ignored" +
                 (write ? "" : ", reads 0xFF") + ")");
    });
    // This runs at every port access, so the event is not even built when there is neither a probe
    // nor the sink of a retrace to take it.
    bus.add_observer([this](const IoAccess& a) {
        if (probes.empty() && !scan) return;
        emit(ProbeEvent::io(sched.now(), a));
    });
    // The history is kept whether or not a probe listens; led_history and saved states depend on
    // it.
    ports.on_led_change = [this](bool lit) {
        leds.push_back({sched.now(), lit});
        emit(ProbeEvent::led(sched.now(), lit));
    };
}

// The master drives the CPU's INTR; the inputs are the IRQ numbers of the tables (8-15 the
// slave's). An EOI is reported with the line it ended.
Pic8259& Board::Impl::wire_interrupt_controllers() {
    // Each controller answers at both its usual and its expanded ports, the master at 20h and
    // F020h for instance, as one device with one set of registers. The callbacks take `slave` by
    // value, because it ends with each turn of the loop.
    for (const InterruptControllerRow& row : INTERRUPT_CONTROLLERS) {
        const bool slave = row.role == Pic8259::Role::Slave;
        Pic8259& p = slave ? controllers.slave : controllers.master;
        // The slave's reports say which controller they are about.
        p.on_unmodelled = [this, slave](const std::string& what) { diagnose(slave ? "slave " + what : what); };
        // The slave's levels become board IRQ numbers here: its level 3 is reported as 11. A
        // negative level, for an EOI that ended no line, passes through unchanged, since adding 8
        // would make a real line number of it.
        p.on_eoi = [this, slave](int level, std::uint8_t ocw2) {
            emit(ProbeEvent::eoi(sched.now(), level >= 0 && slave ? level + 8 : level, ocw2));
        };
        // Unlike the probe event above, this goes to the watchers alone and just for accesses made
        // while program_access is set. The slave's level stays 0 to 7 here, with `slave` passed
        // beside it. The place is worked out once, before the watchers are called, so that they
        // are all told the same.
        p.on_eoi_command = [this, slave](const Pic8259::Eoi& e) {
            if (!program_access || watchers.empty()) return;
            const Place at = place_now();
            tell([&](BoardWatcher& w) { w.eoi_written(at, e.specific, e.level, e.isr, slave); });
        };
        bus.map(row.base, PIC_SIZE, &p, row.name);
        bus.map(row.expanded, PIC_SIZE, &p, row.name);
        watched_ports.emplace_back(row.base, PIC_SIZE);
        watched_ports.emplace_back(row.expanded, PIC_SIZE);
    }
    // The callback sits on the pair, not on one chip. The returned master is what `pic` stands
    // for, so Board::pic() and controllers.master are one object.
    controllers.on_int_change = [this](bool level) { on_intr(level); };
    return controllers.master;
}

// Counter 0's output goes to the tick's wire, the others straight to their interrupt inputs
// (both connected in the constructor's body).
Pit8254& Board::Impl::wire_timers() {
    // The bus is handed the address of the element, and `timer` refers to the first one, so the
    // elements of `timers` must stay where they are once wired. The name is copied into the
    // callback, which then owns its text.
    for (const TimerRow& row : TIMERS) {
        Pit8254& t = timers.emplace_back(sched, config.time, timer_clock(config.time));
        t.on_unmodelled = [this, name = std::string(row.name)](const std::string& what) { diagnose(name + ": " + what); };
        bus.map(row.base, TIMER_SIZE, &t, row.name);
        bus.map(row.expanded, TIMER_SIZE, &t, row.name);
    }
    return timers.front();
}

// The boot firmware sets the timer's prescaler so that the tick is a whole, even count: at
// the default rates (5 million instructions a second, 100 Hz) and whenever a quarter of the
// instruction rate allows it, the clock is that quarter (1.25 MHz at 5 MIPS, four
// instructions a pulse) and the count 12500 at 100 Hz; otherwise it is the tick rate times
// the largest even count that keeps a pulse at least four instructions long, up to 32768.
// Either way rising edge k of the tick comes ceil(k * cpu_ips / tick_hz) instructions after
// power-on: no drift, and every cpu_ips / tick_hz instructions when that is whole.
std::uint32_t Board::Impl::tick_count(const TimeConfig& time) {
    // The smallest count used is 2, so the clock needs at least two pulses a tick; at most half
    // the instruction rate leaves each pulse one instruction or more. The product is taken in 64
    // bits, so a huge tick rate cannot wrap round and pass the test.
    if (time.tick_hz == 0 || 2ull * time.tick_hz > time.cpu_ips)
        throw std::invalid_argument("tick rate " + std::to_string(time.tick_hz) +
                                    " Hz must be above 0 and at most half the instruction rate (" +
                                    std::to_string(time.cpu_ips) + " a second)");
    // At 5 million instructions a second, 100 Hz gives 5000000 / 400 = 12500. At 60 Hz the
    // quotient 20833 is made even below, 20832; at 18 Hz, 69444 is cut to 32768. The cap also
    // makes the result fit the 16 bits the constructor passes to NUVEK.
    std::uint64_t n = std::min<std::uint64_t>(LONGEST_TICK_COUNT, time.cpu_ips / (4ull * time.tick_hz));
    n &= ~1ull;
    // For tick rates above an eighth of the instruction rate the quotient is 0 or 1, and the
    // masking leaves 0. With 200 instructions a second and 100 ticks, 200 / 400 is 0, and the
    // count becomes 2.
    return static_cast<std::uint32_t>(std::max<std::uint64_t>(n, 2));
}

// Makes the port, then hangs its reports, its bus ranges and its output on it. The callbacks hold
// `port` by reference, so the elements of `serial` must not move when another is added. Ports have
// to be wired in the order of their numbers, starting with SIO0.
void Board::Impl::wire_serial_port(unsigned number, const SerialPortRow& row) {
    SerialPort& port = serial.emplace_back(number, row, sched, config.time, irq_input(row.irq),
                                           [this](const ProbeEvent& e) { emit(e); });
    port.uart.on_status_change = [this, &port](std::uint8_t lsr) { report_uart_status(port, lsr); };
    port.uart.on_slip = [this, base = row.base](Uart16450::Slip slip) {
        // An overrun comes from the line, whatever the CPU is doing; the others are accesses.
        if (watchers.empty() || (slip != Uart16450::Slip::Overrun && !program_access)) return;
        // The last branch takes whatever is not named before it, so a further kind of slip would
        // be reported as an overrun until it gets a branch of its own.
        const UartSlip s = slip == Uart16450::Slip::ReadEmpty   ? UartSlip::ReadEmpty
                           : slip == Uart16450::Slip::WriteFull ? UartSlip::WriteFull
                                                                : UartSlip::Overrun;
        const Place at = place_now();
        tell([&](BoardWatcher& w) { w.uart_slip(at, s, base); });
    };
    bus.map(row.base, UART_SIZE, &port.uart, row.name);
    watched_ports.emplace_back(row.base, UART_SIZE);
    watched_ports.emplace_back(row.expanded_base, UART_SIZE);
    // SIO1's expanded ports lie inside the I/O-port unit's range: mapped before it, they win.
    bus.map(row.expanded_base, UART_SIZE, &port.uart, row.name);
    // SIO0's output goes to `terminal`, so this list starts with SIO1: port 1 has entry 0, and
    // output_of subtracts the one.
    if (number != SIO0) other_output.emplace_back(Board::TERMINAL_HISTORY);
    // Runs when a frame has left the transmitter; the time of the call is its end, and
    // last_tx_start gives its beginning. The history, the probes and the wiring listeners get the
    // byte in a retrace too, because the board's own state and whatever is wired to the line must
    // go through the same steps again. The other listeners come after the return below.
    port.uart.on_transmit = [this, &port](std::uint8_t byte, Origin origin) {
        const TerminalByte tb{sched.now(), byte, origin};
        output_of(port.number).push_back(tb);
        emit(ProbeEvent::line_tx(sched.now(), port.number, byte, origin, port.uart.last_tx_start()));
        for (auto& l : wiring_listeners) l(port.number, tb, port.uart.last_tx_start());
        if (retracing) return;   // the past again: nobody outside sees it twice
        if (port.number == SIO0)
            for (auto& l : terminal_listeners) l(tb);
        for (auto& l : transmit_listeners) l(port.number, tb, port.uart.last_tx_start());
    };
}

TerminalHistory& Board::Impl::output_of(unsigned number) {
    // Called for its check alone: it throws for an unknown number. Without it port 2 would read
    // other_output[1], one past the single entry there is.
    serial_port(number);   // names a port the board does not have
    return number == SIO0 ? terminal : other_output[number - 1];
}

const BoardWiring& Board::wiring() {
    static const BoardWiring w{{std::begin(INTERRUPT_CONTROLLERS), std::end(INTERRUPT_CONTROLLERS)},
                               {std::begin(SERIAL_PORTS), std::end(SERIAL_PORTS)},
                               {std::begin(TIMERS), std::end(TIMERS)},
                               InterruptControllers::CASCADE_IRQ};
    return w;
}

Board::Board(BoardConfig config) : impl_(std::make_unique<Impl>(config)) {}
// Defined here, where Impl is a complete type, as the deletion of the object behind impl_ needs.
Board::~Board() = default;

std::vector<std::uint8_t> Board::read_com_file(const std::string& path) { return exboard::read_com_file(path); }
ProgramFile Board::read_program_file(const std::string& path) { return exboard::read_program_file(path); }

// Wraps a bare image as a program file under a fixed DOS name. The size is not checked here but in
// load_program, which this shares with the other formats.
void Board::load_com(const std::vector<std::uint8_t>& image) {
    ProgramFile p;
    p.bytes = image;
    p.dos_name = "PROGRAM.COM";
    load_program(p);
}

// Works once for each board: after a successful load the state is no longer NotLoaded, and running
// the program anew is restart's work. The limit for a .COM image is a 64 KB segment less the 256
// bytes of the PSP, 65536 - 256 = 65280.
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
    // Nothing of the board has changed up to here, so after a LoadError another program can be
    // tried. The program is kept because power_on takes no argument: restart calls it again and
    // gets the same one.
    m.program = program;
    m.exe = exe;
    m.power_on();
}

bool Board::load_symbols(const std::string& elf_path, std::string* error) {
    // A failed load also clears the flag, so symbols() gives null from then on even if an earlier
    // file had loaded.
    impl_->symbols_loaded = impl_->symbols.load(elf_path, error);
    return impl_->symbols_loaded;
}
const SymbolTable* Board::symbols() const { return impl_->symbols_loaded ? &impl_->symbols : nullptr; }
std::uint16_t Board::psp_segment() const { return Nuvek::PSP_SEGMENT; }
std::uint16_t Board::program_segment() const {
    return impl_->program.format == ProgramFile::Format::Exe ? impl_->exe.load_segment : Nuvek::PSP_SEGMENT;
}

SerialPort& Board::Impl::serial_port(unsigned number) {
    // For number 2 the message ends in "(it has SIO0, SIO1)". Every call that takes a port number
    // comes through here, so a wrong one throws std::out_of_range before anything is recorded or
    // changed.
    if (number >= serial.size()) {
        std::string have;
        for (const SerialPort& p : serial) have += std::string(have.empty() ? "" : ", ") + p.row.name;
        throw std::out_of_range("no serial port " + std::to_string(number) + " on this board (it has " + have + ")");
    }
    return serial[number];
}

std::size_t Board::serial_ports() const { return impl_->serial.size(); }
void Board::type(unsigned port, const std::string& bytes) {
    type(port, reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
}
void Board::type(unsigned port, const std::uint8_t* data, std::size_t size) {
    SerialLine& line = impl_->serial_port(port).line;
    // Read once, so that the input told to the observers and the bytes on the line carry the same
    // time.
    const vtime now = impl_->exact_now();
    impl_->told_input({BoardInput::Kind::Type, now, now, 0, std::vector<std::uint8_t>(data, data + size), port});
    line.type(data, size, now);
}
void Board::type_at(unsigned port, vtime when, const std::string& bytes) {
    SerialLine& line = impl_->serial_port(port).line;
    // Carries two times, the moment of the call and the moment the bytes are meant for.
    // replay_input uses the second.
    impl_->told_input({BoardInput::Kind::Type, impl_->exact_now(), when, 0,
                       std::vector<std::uint8_t>(bytes.begin(), bytes.end()), port});
    line.type(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size(), when);
}
void Board::send_break(unsigned port) {
    SerialLine& line = impl_->serial_port(port).line;
    const vtime now = impl_->exact_now();
    // The record has no length in it: a replay calls send_break again, which works the length out
    // anew from the board's time settings.
    impl_->told_input({BoardInput::Kind::Break, now, now, 0, {}, port});
    line.send_break(impl_->config.time.from_seconds(BREAK_SECONDS), now);
}
bool Board::typing_idle(unsigned port) const { return impl_->serial_port(port).line.idle(); }
// Gives VcdWriter::settle its bound. Line events come at the end of a frame but carry its start,
// so a frame still under way holds the time back: at 10000, with one arriving since 9200 and one
// leaving since 9500, the answer is 9200.
vtime Board::line_settled_before() const {
    const Impl& m = *impl_;
    vtime t = m.sched.now();
    for (const SerialPort& p : m.serial) {
        t = std::min(t, p.line.in_flight_start());
        // Asked just while the transmitter is busy: afterwards last_tx_start still belongs to a
        // frame already reported, and would hold the bound back for nothing.
        if (p.uart.transmitter_busy()) t = std::min(t, p.uart.last_tx_start());
    }
    return t;
}
std::size_t Board::typing_queued(unsigned port) const { return impl_->serial_port(port).line.queued(); }
const TerminalHistory& Board::terminal() const { return impl_->terminal; }
const TerminalHistory& Board::line_output(unsigned port) const { return impl_->output_of(port); }
void Board::on_transmit(std::function<void(unsigned, const TerminalByte&, vtime)> fn) {
    impl_->transmit_listeners.push_back(std::move(fn));
}
// These listeners are called during a retrace as well, and for each byte before those of
// on_transmit.
void Board::on_transmit_within(std::function<void(unsigned, const TerminalByte&, vtime)> fn) {
    impl_->wiring_listeners.push_back(std::move(fn));
}
void Board::receive_frame(unsigned port, std::uint8_t byte, vtime frame_start) {
    Impl& m = *impl_;
    SerialPort& p = m.serial_port(port);
    // The event goes out before the UART takes the byte, so probes see the frame ahead of the
    // status and interrupt changes it causes. `frame_start` lies in the past: the frame ends now.
    m.emit(ProbeEvent::line_rx(m.sched.now(), p.number, byte, frame_start));
    p.uart.rx_frame_complete(byte);
}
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
std::uint64_t Board::ticks_so_far() const { return impl_->tick.edges(); }

// Describes where a running program is in one line: CS:IP, the symbol if there is one, the
// instruction, and what the CPU is doing. The cases are tried in order: a wait in a DOS service,
// then a halt, then running code. In any state but Running the text is empty.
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
        // SS:SP is whatever the program made it, so the return address may lie beyond the emulated
        // memory; the caller is then left out of the text.
        if (ip_at + 2 <= Cpu::MEMORY_SIZE && cs_at + 2 <= Cpu::MEMORY_SIZE) {
            // INT 21h is two bytes long and the saved IP points after it, so 2 is taken off: a
            // return to 0105h was called at 0103h. The cast keeps the result inside the segment,
            // where 0 goes back to FFFEh.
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
        // Close to the top of memory fewer than three bytes are read; the rest stay 0 and match
        // neither jump below.
        if (at < Cpu::MEMORY_SIZE) m.cpu.read(at, code, std::min<std::uint32_t>(sizeof code, Cpu::MEMORY_SIZE - at));
        // A jump's displacement counts from the next instruction. EB FE is two bytes long and goes
        // back 2, E9 FD FF is three bytes long and goes back 3, so both land on themselves.
        const bool spins = (code[0] == 0xEB && code[1] == 0xFE) || (code[0] == 0xE9 && code[1] == 0xFD && code[2] == 0xFF);
        doing = spins ? "spinning on a jump to itself" : "running";
        // With the program's symbols, a data object of its own that CS:IP is in.
        std::string data;
        // Symbol addresses are compared with IP directly, which holds just for code running in the
        // PSP's segment. The sum ip + 1u is wider than 16 bits and does not wrap at FFFFh, and
        // testing the distance against the size avoids adding address and size. Functions and
        // symbols without a size are passed over.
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
    // Told before power_on, so the record has the time at which the restart came. The watchers
    // hear of it afterwards, when the board already stands at its new beginning.
    m.told_input({BoardInput::Kind::Restart, m.exact_now(), m.exact_now(), 0, {}});
    m.power_on();
    m.tell([](BoardWatcher& w) { w.restarted(); });
}

void Board::on_run(std::function<void()> fn) { impl_->run_hooks.push_back(std::move(fn)); }
void Board::on_frame_start(unsigned port, std::function<void(std::uint8_t, vtime, vtime)> fn) {
    // There is one such callback for each port: setting it again replaces the former, unlike the
    // listeners that are added to a list.
    impl_->serial_port(port).uart.on_transmit_start = std::move(fn);
}
void Board::receive_frame(unsigned port, std::uint8_t byte, vtime start, vtime end) {
    // Puts the frame on the line with its own length, whereas the overload without an end hands
    // the byte to the UART at once. A frame that does not end after its start gets the length 1.
    impl_->serial_port(port).line.type(&byte, 1, start, end > start ? end - start : 1);
}
void Board::on_frame_received(unsigned port, std::function<void(std::uint8_t)> fn) {
    impl_->serial_port(port).on_receive = std::move(fn);
}
void Board::set_horizon(std::function<vtime()> horizon) { impl_->horizon = std::move(horizon); }
void Board::set_unpaced(bool unpaced) { impl_->unpaced = unpaced; }
bool Board::unpaced() const { return impl_->unpaced; }

bool Board::led() const { return impl_->ports.led_lit(); }
const History<LedChange>& Board::led_history() const { return impl_->leds; }
FarPtr Board::vector(std::uint8_t n) const {
    // An interrupt vector is four bytes, the offset first and then the segment: for 0Ch the offset
    // is at 30h and the segment at 32h.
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
        // The order decides the owner: a vector that still has its boot value is NUVEK's, before
        // its segment is looked at.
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
    s.pic.line_levels = m.pic.state().line_levels_;
    s.slave_pic.imr = m.controllers.slave.imr();
    s.slave_pic.irr = m.controllers.slave.irr();
    s.slave_pic.isr = m.controllers.slave.isr();
    s.slave_pic.vector_base = m.controllers.slave.vector_base();
    s.slave_pic.int_output = m.controllers.slave.interrupt_pending();
    s.timer.clock_hz = m.timer.clock_hz();
    for (int n = 0; n < 3; ++n) {
        const Pit8254::CounterView v = m.timer.counter(n);
        s.timer.counters[n] = {v.mode, v.bcd, v.access, v.count, v.value, v.out, v.null_count, v.counting,
                               TIMERS[0].irq[n]};
    }
    for (const SerialPort& p : m.serial) {
        SerialSnapshot& port = s.serial.emplace_back();
        port.port = p.number;
        port.name = p.row.name;
        port.base = p.row.base;
        port.expanded_base = p.row.expanded_base;
        port.irq = p.row.irq;
        port.irq_masked = s.pic.masked(p.row.irq);
        port.uart.ier = p.uart.ier();
        port.uart.iir = p.uart.iir();
        port.uart.lcr = p.uart.lcr();
        port.uart.lsr = p.uart.lsr();
        port.uart.mcr = p.uart.mcr();
        port.uart.msr = p.uart.msr();
        port.uart.scr = p.uart.scr();
        port.uart.divisor = p.uart.divisor();
        port.uart.frame_time = p.uart.frame_time();
        port.uart.irq = p.uart.irq_level();
        port.uart.transmitter_busy = p.uart.transmitter_busy();
        port.uart.overruns = p.uart.overrun_count();
        port.typing_queued = p.line.queued();
    }
    return s;
}
std::uint32_t Board::overrun_count(unsigned port) const { return impl_->serial_port(port).uart.overrun_count(); }
std::uint64_t Board::interrupts_delivered() const { return impl_->interrupts; }
const History<std::string>& Board::diagnostics() const { return impl_->diagnostics; }
void Board::on_diagnostic(std::function<void(const std::string&)> fn) {
    impl_->diagnostic_listeners.push_back(std::move(fn));
}
void Board::add_probe(ProbeSink sink) { impl_->probes.push_back(std::move(sink)); }
// The pointer is kept but not owned: the watcher has to outlive its place in the list, or be taken
// out with remove_watcher first.
void Board::add_watcher(BoardWatcher* watcher) {
    Impl& m = *impl_;
    // IRETs are watched only once someone watches: a board without watchers hooks none.
    if (m.watchers.empty())
        m.cpu.on_interrupt_return([&m](std::uint32_t linear) {
            // The hook stays in the CPU after the last watcher has gone, so it checks again each
            // time.
            if (m.watchers.empty()) return;
            const std::uint16_t cs = m.cpu.cs();
            // Turns the linear address back into an offset: with CS 1000h, 10123h gives 0123h.
            const Place at{cs, static_cast<std::uint16_t>(linear - segment_base(cs))};
            m.tell([&](BoardWatcher& w) { w.interrupt_returning(at); });
        });
    m.watchers.push_back(watcher);
}
void Board::remove_watcher(BoardWatcher* watcher) {
    auto& w = impl_->watchers;
    w.erase(std::remove(w.begin(), w.end(), watcher), w.end());
}

const BoardConfig& Board::config() const { return impl_->config; }
Scheduler& Board::scheduler() { return impl_->sched; }
IoBus& Board::bus() { return impl_->bus; }
Pic8259& Board::pic() { return impl_->pic; }
Uart16450& Board::uart(unsigned port) { return impl_->serial_port(port).uart; }
I386exPortUnit& Board::port_unit() { return impl_->ports; }
TickWire& Board::tick() { return impl_->tick; }
Pic8259& Board::slave_pic() { return impl_->controllers.slave; }
Pit8254& Board::timer_unit() { return impl_->timer; }
Cpu& Board::cpu() { return impl_->cpu; }

void Board::on_input(std::function<void(const BoardInput&)> fn) { impl_->input_observers.push_back(std::move(fn)); }
void Board::on_cut(std::function<void(vtime, bool)> fn) { impl_->cut_observers.push_back(std::move(fn)); }
void Board::on_retrace_run(std::function<void()> fn) { impl_->retrace_hooks.push_back(std::move(fn)); }
bool Board::retracing() const { return impl_->retracing; }
// Runs the board again up to `to` with `retracing` set, which keeps transmitted bytes from the
// outside listeners, while `scan` may receive the events. Both fields are put back on the way out,
// also when the run throws; a flag left set would silence the board's later output. A `to` that is
// not after the present time runs nothing.
void Board::retrace(vtime to, vtime planned_end, const ProbeSink* scan) {
    Impl& m = *impl_;
    if (m.in_slice || m.retracing) throw std::logic_error("Board::retrace: called inside a run");
    m.retracing = true;
    m.retrace_to = to;
    m.scan = scan;
    try {
        // The run gets the later of the two times as its limit, while retrace_to holds the point
        // asked for.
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
    // The former value is put back, not false, because an input may be replayed while a retrace is
    // already under way.
    const bool was = m.retracing;
    m.retracing = true;
    try {
        switch (in.kind) {
            case BoardInput::Kind::Type:
                // Goes to the line directly with the recorded time; type() would stamp the bytes
                // with the present one. A break, by contrast, starts at the present time, so the
                // board must stand at the input's time before it is replayed.
                m.serial_port(in.port).line.type(in.bytes.data(), in.bytes.size(), in.when);
                break;
            case BoardInput::Kind::Break: send_break(in.port); break;
            case BoardInput::Kind::Memory: write_memory(in.linear, in.bytes); break;
            case BoardInput::Kind::Step:
                m.hold.held = false;
                m.hold.step_pending = true;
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
    // Since a retrace is ruled out here, the flag can simply be set to false again below.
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
    s.pics = {m.controllers.master.state(), m.controllers.slave.state()};
    // Kept in table order, without names: restore_state matches the entries by their index.
    for (const SerialPort& p : m.serial) {
        s.uarts.push_back(p.uart.state());
        s.lines.push_back(p.line.state());
    }
    for (const Pit8254& t : m.timers) s.timers.push_back(t.state());
    s.tick = m.tick.state();
    s.ports = m.ports.state();
    s.nuvek = m.nuvek.state();
    // Filled by position, so the order must be that of the fields in BoardState::Run. A field
    // added there also needs its line in restore_state.
    s.run = {m.state, m.fault, m.exit_status, m.waiting_in_service, m.halted, m.spinning, m.call_returned,
             m.intr, m.last_if, m.interrupts, m.rng, m.next_preempt, m.strays, m.stray_count};
    s.terminal = m.terminal;
    s.other_output = m.other_output;
    s.leds = m.leds;
    s.diagnostics = m.diagnostics;
    return s;
}

// Puts back what save_state copied; the program, the symbols, the configuration and the listeners
// stay this board's own.
void Board::restore_state(const BoardState& s) {
    Impl& m = *impl_;
    if (m.in_slice) throw std::logic_error("Board::restore_state: called inside a slice");
    // What may be refused is refused before anything changes.
    if (s.pics.size() != std::size(INTERRUPT_CONTROLLERS) || s.uarts.size() != m.serial.size() ||
        s.lines.size() != m.serial.size() || s.other_output.size() != m.other_output.size() ||
        s.timers.size() != m.timers.size())
        throw std::invalid_argument("the board's state is of a board with other parts (" + std::to_string(s.pics.size()) +
                                    " interrupt controllers, " + std::to_string(s.uarts.size()) + " serial ports, " +
                                    std::to_string(s.timers.size()) + " timers)");
    // Both checks come before the first restore, so a state that either one refuses leaves the
    // board as it was. The size test above also makes the indexing below valid.
    m.cpu.check_restorable(s.cpu);
    m.sched.check_restorable(s.scheduler);
    m.cpu.restore(s.cpu);
    m.sched.restore(s.scheduler);
    m.controllers.master.restore(s.pics[0]);
    m.controllers.slave.restore(s.pics[1]);
    for (std::size_t i = 0; i < m.serial.size(); ++i) {
        m.serial[i].uart.restore(s.uarts[i]);
        m.serial[i].line.restore(s.lines[i]);
    }
    for (std::size_t i = 0; i < m.timers.size(); ++i) m.timers[i].restore(s.timers[i]);
    m.tick.restore(s.tick);
    m.ports.restore(s.ports);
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
    m.other_output = s.other_output;
    m.leds = s.leds;
    m.diagnostics = s.diagnostics;
}

}  // namespace exboard
