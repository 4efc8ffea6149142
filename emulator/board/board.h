// The emulated board: CPU, memory, devices, NUVEK and the user's terminal on the first
// serial port, all on one virtual clock. This is the API under the command line, the
// front ends, the automation and the tests.
#pragma once
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "board/snapshot.h"
#include "board/debug_hold.h"
#include "board/watch.h"
#include "machine/far_ptr.h"
#include "machine/history.h"
#include "machine/probe.h"
#include "machine/vtime.h"
#include "nuvek/loader.h"

namespace exboard {

class Scheduler;
struct BoardState;
class IoBus;
class Pic8259;
class Uart16450;
class I386exPortUnit;
class TickWire;
class Pit8254;
class Cpu;
class Nuvek;
class SymbolTable;
struct BoardWiring;

struct BoardConfig {
    TimeConfig time;
    // The longest CPU slice, in instructions. Interrupts are taken between slices, so this
    // bounds how late one can be after it became deliverable.
    vtime max_quantum = 100'000;
    // Hostile timing, for stress runs: with a seed other than 0, slices end at pseudo-random
    // instruction boundaries (1 to preempt_max_slice instructions), so interrupts are taken
    // anywhere, and each timer tick comes up to tick_jitter instructions late. Reproducible:
    // the same seed gives the same run.
    std::uint64_t preempt_seed = 0;
    vtime preempt_max_slice = 200;
    vtime tick_jitter = 0;
    // Idle loops are skipped by whole iterations up to the next event (see Cpu): the run is
    // the same, instruction for instruction, either way; off, every instruction runs.
    bool fast_forward = true;
};

// A guest write outside what the program may touch (see Board::guard_writes).
struct StrayWrite {
    std::uint32_t linear = 0;
    unsigned size = 0;
    std::uint16_t cs = 0, ip = 0;
    std::string symbol;   // where the writing instruction is, when known
    vtime when = 0;
};

struct Fault {
    std::string what;            // "invalid opcode", "general protection", "unmapped memory" ...
    std::uint16_t cs = 0, ip = 0;
    std::string symbol;          // nearest symbol of the program, when known ("name+0x12")
    std::string instruction;     // what is at cs:ip ("ud2 (0F 0B)"), when it is in memory
    // `what` is a whole sentence that names CS:IP itself: a stop the board made, not a CPU
    // exception (the program ran into memory it never wrote).
    bool named = false;
};

struct TerminalByte { vtime when; std::uint8_t byte; Origin origin; };

// Something from outside that changes what the board does, given at instruction `at`: the
// history keeps each one to give it again when it runs a stretch of the past forward.
struct BoardInput {
    enum class Kind {
        Type,      // bytes typed, starting no earlier than `when`
        Break,     // the terminal's break
        Memory,    // bytes written into memory at `linear` (a debugger, a harness)
        Step,      // the next instruction runs alone, with no interrupt taken before it
        Restart,   // the program started afresh
        Registers, // the CPU's registers set by a debugger: `bytes` holds them (board/history.h)
    };
    Kind kind = Kind::Type;
    vtime at = 0;
    vtime when = 0;
    std::uint32_t linear = 0;
    std::vector<std::uint8_t> bytes;
    unsigned port = 0;   // Type and Break: the serial port
};
struct LedChange { vtime when; bool lit; };
using TerminalHistory = History<TerminalByte>;

class Board {
public:
    explicit Board(BoardConfig config = {});
    ~Board();
    Board(const Board&) = delete;
    Board& operator=(const Board&) = delete;

    // ---- The program --------------------------------------------------------------------
    // Reading program files is the loader's (nuvek/loader.h); these are its limits and calls.
    static constexpr std::size_t COM_MAX_SIZE = exboard::COM_MAX_SIZE;
    static constexpr std::size_t PROGRAM_FILE_MAX_SIZE = exboard::PROGRAM_FILE_MAX_SIZE;
    static std::vector<std::uint8_t> read_com_file(const std::string& path);
    // Boots NUVEK and loads the program behind its PSP, ready to run at PSP:0100.
    void load_com(const std::vector<std::uint8_t>& image);
    static ProgramFile read_program_file(const std::string& path);
    // Boots NUVEK and loads either kind; an .EXE starts at its header's CS:IP with its SS:SP.
    void load_program(const ProgramFile& program);
    // Reads the program's symbols from its ELF twin; returns false (and says why in
    // *error) when the file is missing or has none.
    bool load_symbols(const std::string& elf_path, std::string* error = nullptr);
    const SymbolTable* symbols() const;
    std::uint16_t psp_segment() const;
    // The segment the program's own addresses count from (its ELF twin's, its listing's): the
    // PSP's for a .COM, linked at 0x100; the load segment for an .EXE, its image's first byte.
    std::uint16_t program_segment() const;

    // ---- The serial ports and the user's terminal on SIO0 ----------------------------------
    // The board's serial ports are numbered from 0 (SIO0, where the user's terminal is); a
    // call naming a port the board does not have throws std::out_of_range naming it.
    std::size_t serial_ports() const;
    // Types bytes on a port's line, one frame after another at the line's rate, starting when
    // the bytes already queued have gone (or now).
    void type(unsigned port, const std::string& bytes);
    void type(unsigned port, const std::uint8_t* data, std::size_t size);
    // Types bytes starting no earlier than `when`.
    void type_at(unsigned port, vtime when, const std::string& bytes);
    // Sends a break, as a terminal's break key does (Linux's tcsendbreak(fd, 0)): the line
    // held at space for BREAK_SECONDS (two frames at least), after the bytes already queued;
    // bytes typed after it wait until it is over. The UART loads one 0x00 with LSR's BI.
    static constexpr double BREAK_SECONDS = 0.25;
    void send_break(unsigned port);
    bool typing_idle(unsigned port) const;
    std::size_t typing_queued(unsigned port) const;
    // The same on the user's terminal (SIO0).
    void type(const std::string& bytes) { type(SIO0, bytes); }
    void type(const std::uint8_t* data, std::size_t size) { type(SIO0, data, size); }
    void type_at(vtime when, const std::string& bytes) { type_at(SIO0, when, bytes); }
    void send_break() { send_break(SIO0); }
    bool typing_idle() const { return typing_idle(SIO0); }
    std::size_t typing_queued() const { return typing_queued(SIO0); }
    // Every line event still to come (a frame or a break, which the probes report once it
    // has been received, with its start) starts at or after this time: the start of what is
    // on any port's two lines now, or now. A view that puts the line's edges in time order
    // can write out what lies before it.
    vtime line_settled_before() const;
    // What has reached the user's terminal on SIO0, with when and by which path: the last
    // TERMINAL_HISTORY bytes, at their positions since power-on (terminal().dropped() older
    // ones are gone).
    // Whoever needs every byte of a long run takes them as they come (on_terminal_byte).
    static constexpr std::size_t TERMINAL_HISTORY = 64 * 1024;
    const TerminalHistory& terminal() const;
    // The bytes kept, as text.
    std::string terminal_text() const;
    std::string terminal_text(Origin origin) const;
    // Called for every byte that reaches the terminal.
    void on_terminal_byte(std::function<void(const TerminalByte&)> fn);
    // What went out on any port's line, kept as terminal() keeps SIO0's (line_output(SIO0)
    // is terminal()).
    const TerminalHistory& line_output(unsigned port) const;
    // Called for every byte any port sends, when its stop bit has gone out, inside the slice
    // (a cable hands it on at that very time), with the start of its frame.
    void on_transmit(std::function<void(unsigned port, const TerminalByte& byte, vtime frame_start)> fn);
    // The same for a part of the board's own wiring (a cable from one of its ports to another):
    // told during a replay of the past as well, as what it carries is the board's doing.
    void on_transmit_within(std::function<void(unsigned port, const TerminalByte& byte, vtime frame_start)> fn);
    // A frame from outside the board (a cable from another port) whose stop bit arrives now:
    // the port's UART takes it as it takes one its line delivers.
    void receive_frame(unsigned port, std::uint8_t byte, vtime frame_start);

    // ---- Running ---------------------------------------------------------------------------
    RunState state() const;
    int exit_status() const;          // valid when Exited
    const Fault& fault() const;       // valid when Faulted
    vtime now() const;
    const TimeConfig& time() const;
    const BoardConfig& config() const;
    // Runs for `span` instructions of virtual time, or until the program ends or faults.
    void run_for(vtime span);
    // Runs until `done()` holds (checked between slices), the program ends or faults, or
    // `limit` instructions have passed. Returns done().
    bool run_until(const std::function<bool()>& done, vtime limit);
    void run_ticks(std::uint64_t ticks) { run_for(ticks * time().tick_period()); }
    std::uint64_t ticks_so_far() const;   // rising edges of IRQ0 since power-on
    // How far the board may be left alone: while the CPU waits for something to happen (HLT,
    // a NUVEK service that waits, an idle loop being skipped) and no interrupt is ready to be
    // taken, the time of the next event that can change what it does (VTIME_NEVER when none
    // is queued; the tick's falling edge does not count while the PIC is edge-triggered),
    // before which running it moves only the clock; otherwise now(). A paced front end
    // sleeps until then.
    vtime quiet_until() const;
    // Where the CPU is and what it is doing, for a verdict that stops a run which is still
    // going: "0800:0105 (main+0x5): jmp 0x105 (EB FE), spinning with interrupts off". "" when
    // the program is not running.
    std::string whereabouts() const;
    // Starts the loaded program afresh: devices reset, NUVEK booted, the image loaded again.
    // Virtual time, the terminal's history and the LED's history go on.
    void restart();

    // ---- Views that watch and steer a run (the web page) ---------------------------------
    // `fn` runs between two slices of every run_for and run_until, whichever loop drives the
    // board; it may type, restart, or hold the board there (a pause).
    void on_run(std::function<void()> fn);
    // Asked by a view: the front end runs virtual time as fast as the host allows rather
    // than in step with the wall clock.
    void set_unpaced(bool unpaced);
    bool unpaced() const;

    // ---- Running beside other boards (lab/) ---------------------------------------------
    // Told of each frame that starts out on a port's line (its byte, its start and its end),
    // a whole frame before the far end of a cable hears it.
    void on_frame_start(unsigned port, std::function<void(std::uint8_t byte, vtime start, vtime end)> fn);
    // A frame another board sends on a port's line: it arrives whole at `end`, its stop bit in
    // (after what the line already carries), whatever rate the UART here is set to.
    void receive_frame(unsigned port, std::uint8_t byte, vtime start, vtime end);
    // Told of each byte a port's line delivers to its UART, at that instant.
    void on_frame_received(unsigned port, std::function<void(std::uint8_t byte)> fn);
    // The instant the run loop stops at, at the latest, before its run hooks look again:
    // another board run along with this one between its slices must not be left more than
    // that behind. Before the board's next event, quiet_until() says now() (the board is to be
    // run as one that computes). Empty: no such bound.
    void set_horizon(std::function<vtime()> horizon);

    // ---- What the board shows -------------------------------------------------------------
    // Everything below at once, as plain values (see snapshot.h): what the views read.
    BoardSnapshot snapshot() const;
    bool led() const;
    // The LED's last LED_HISTORY changes; led_history().size() counts every one since power-on.
    static constexpr std::size_t LED_HISTORY = 4096;
    const History<LedChange>& led_history() const;
    FarPtr vector(std::uint8_t number) const;
    // The handler NUVEK itself put on a vector when it booted.
    FarPtr nuvek_vector(std::uint8_t number) const;
    std::uint32_t overrun_count(unsigned port = SIO0) const;
    std::uint64_t interrupts_delivered() const;
    // NUVEK's and the board's reports, the last DIAGNOSTICS_HISTORY of them (a program can
    // make one with every instruction); on_diagnostic is told each one.
    static constexpr std::size_t DIAGNOSTICS_HISTORY = 256;
    const History<std::string>& diagnostics() const;
    void on_diagnostic(std::function<void(const std::string&)> fn);
    void add_probe(ProbeSink sink);
    // A watcher (board/watch.h) is told of interrupt entries and returns, EOIs, misuses of
    // the serial unit's buffers and DOS calls as they happen; it must outlive its
    // registration (remove_watcher before it goes).
    void add_watcher(BoardWatcher* watcher);
    void remove_watcher(BoardWatcher* watcher);

    // Watches every guest write: one outside the ranges [begin, end) of linear memory given
    // here, and not by NUVEK's own code into NUVEK's data, is stray. The first one ends the
    // run as a fault with `stop_on_stray`. The first STRAY_WRITES_KEPT are kept; all are
    // counted.
    struct Range { std::uint32_t begin, end; };
    void guard_writes(std::vector<Range> allowed, bool stop_on_stray);
    // The program's own data, buffers and stack: from the start of its data to the end of its
    // segment (needs its symbols).
    std::vector<Range> program_data_ranges() const;
    static constexpr std::size_t STRAY_WRITES_KEPT = 16;
    const std::vector<StrayWrite>& stray_writes() const;
    std::uint64_t stray_write_count() const;

    // ---- Guest memory and the program's symbols ---------------------------------------------
    std::vector<std::uint8_t> read_memory(std::uint32_t linear, std::size_t size) const;
    void write_memory(std::uint32_t linear, const std::vector<std::uint8_t>& bytes);
    // Globals by name, little-endian, `size` 1, 2 or 4. Throw std::out_of_range for an
    // unknown name.
    std::uint32_t read_global(const std::string& name, unsigned size) const;
    void write_global(const std::string& name, unsigned size, std::uint32_t value);
    std::uint16_t global_offset(const std::string& name) const;
    // Calls a function of the program (32-bit cdecl, as -m16 code is) with 32-bit arguments,
    // running the board (devices, interrupts and all) until it returns or `limit`
    // instructions pass; returns EAX. Throws std::runtime_error when it does not return.
    std::uint32_t call(const std::string& function, std::initializer_list<std::uint32_t> args,
                       vtime limit = 50'000'000);
    bool call_returned() const;

    // ---- Debugging (the debug layer; see board/debug_hold.h) -------------------------------
    // The debugger the run loop consults; nullptr for none.
    void set_debugger(BoardDebugger* debugger);
    bool has_debugger() const;
    // Stops before the next instruction and holds the board there (no instruction runs and
    // no virtual time passes until resume()).
    void hold(DebugStop why = {});
    // The same from inside a run (a watcher's callback): the board holds after the present
    // instruction; between slices, at once.
    void hold_soon(DebugStop why);
    bool held() const;
    const DebugStop& hold_reason() const;
    // "stopped by gdb at run_exam2+0x12" and the like, for a status line; "" when running.
    std::string hold_text() const;
    // Lets a held board go on; with `single_step`, for exactly one instruction, taking no
    // interrupt before it, and then holds it again (DebugStop::Why::Step).
    void resume(bool single_step = false);
    // A single step of an INT 21h or INT 20h in the program goes over the DOS service, as a
    // debugger steps over a call: the board runs as for a continue (interrupts taken, a
    // service that waits for a key waits) until the CPU is back after the INT in the program,
    // then holds (DebugStop::Why::Step); a program that ends inside the service just ends.
    // A stop asked for while the service waits holds the board back at the INT, with the
    // registers it had there (the call is made afresh on the next resume). False, and
    // nothing done, when the instruction at CS:IP is not such an INT (or the board is not held).
    bool resume_over_dos_call();
    // Breakpoints and watchpoints at linear addresses, kept by the CPU's hooks: guest memory
    // is never written. A watchpoint holds the board after the accessing instruction.
    void add_breakpoint(std::uint32_t linear);
    void remove_breakpoint(std::uint32_t linear);
    enum class WatchKind { Write, Read, Access };
    int add_watchpoint(std::uint32_t linear, std::uint32_t size, WatchKind kind);
    void remove_watchpoint(int handle);
    // Holds the board at each INT 21h the program calls (before the instruction), or right
    // after an interrupt is delivered through `vector` (at the handler's first instruction).
    void break_on_dos(bool on);
    bool breaks_on_dos() const;
    void break_on_vector(std::uint8_t vector, bool on);
    bool breaks_on_vector(std::uint8_t vector) const;
    // Ends the run (RunState::Killed).
    void kill();

    // ---- The board's state as a value (board/board_state.h) --------------------------------
    // Between runs only, and not while the run loop calls a hook. Putting back a state read
    // in another load of the program throws CpuError; the board is unchanged then.
    BoardState save_state() const;
    void restore_state(const BoardState& state);

    // ---- What going back needs (board/history.h) --------------------------------------------
    // Told every input as it is given (typing, a break, a memory write, a single step, a
    // restart), with the instruction it came at.
    void on_input(std::function<void(const BoardInput&)> fn);
    // Told where each call of run_for / run_until came back (`by_end`: it had run to the end
    // its caller gave) and where the board was held for a debugger. Slices are planned from
    // where the last one ended and up to the caller's end, and IF is sampled where they end:
    // a replay that has the same cuts has the same slices.
    void on_cut(std::function<void(vtime at, bool by_end)> fn);
    // Runs the board up to `to` again over a stretch it has already shown, its slices planned
    // as for a call that ends at `planned_end` (VTIME_NEVER: none near): no probe, listener,
    // run hook, debugger or input observer is told anything (`scan`, when given, sees the
    // probe events instead). Stopping at `to` inside a slice samples nothing there. Stops
    // early when the board is held (a breakpoint, a watchpoint) or the run ends.
    void retrace(vtime to, vtime planned_end, const ProbeSink* scan = nullptr);
    bool retracing() const;
    // `fn` runs between two slices of a retrace, where on_run's hooks run in a run: the
    // history brings a board that runs along with this one (a lab's second board) up to it
    // there, as the lab does in the run.
    void on_retrace_run(std::function<void()> fn);
    // Takes the interrupt the CPU would take here before its next instruction, as the run
    // loop does, quietly as in a retrace; false when none would be taken.
    bool take_pending_interrupt();
    // Gives an input again, as it was given, telling no observer (its outputs are quiet too).
    void replay_input(const BoardInput& input);

    // ---- The parts, for register-level tests and the front ends -------------------------
    // Where each part sits and which interrupt input it drives (board/wiring.h).
    static const BoardWiring& wiring();
    Scheduler& scheduler();
    IoBus& bus();
    Pic8259& pic();         // the master 8259A
    Pic8259& slave_pic();   // the slave, on the master's IR2
    Uart16450& uart(unsigned port = SIO0);
    I386exPortUnit& port_unit();
    Pit8254& timer_unit();  // the three counters
    TickWire& tick();       // counter 0's output on its way to IR0
    Cpu& cpu();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace exboard
