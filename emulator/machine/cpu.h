// The board's CPU: a 386 in real mode without a coprocessor, run by Unicorn (x86, 16-bit
// mode, 486 model, held to the 386's instruction set and events: i386_isa.h, cpu_events.cpp),
// with 1 MiB of memory. Virtual time is the count of guest instructions, kept exact:
// instructions are counted per translated block (each block's count decoded once and kept:
// block_table.h), port accesses and interrupts know the exact instruction they happen at,
// and a slice can end at any instruction boundary (the last stretch before a limit is stepped one instruction at a
// time). Short loops that cannot change anything until the next event are fast-forwarded by
// whole iterations (see set_fast_forward; idle_finder.h finds them).
#pragma once
#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <stdexcept>
#include <unordered_map>
#include <string>
#include <unordered_set>
#include <vector>

#include "machine/block_table.h"
#include "machine/far_ptr.h"
#include "machine/idle_finder.h"
#include "machine/reg.h"

struct uc_struct;
struct uc_context;
struct cs_x86_op;

namespace exboard {

struct CpuError : std::runtime_error { using std::runtime_error::runtime_error; };

// The CPU's view of the world. All called from inside a slice.
struct CpuPorts {
    std::function<std::uint32_t(std::uint16_t port, std::uint8_t size)> in;
    std::function<void(std::uint16_t port, std::uint8_t size, std::uint32_t value)> out;
    // A software interrupt or an exception (intno), with IP as Unicorn left it.
    std::function<void(std::uint32_t intno)> interrupt;
};

class Cpu {
public:
    static constexpr std::uint32_t MEMORY_SIZE = 0x100000;

    explicit Cpu(CpuPorts ports);
    ~Cpu();
    Cpu(const Cpu&) = delete;
    Cpu& operator=(const Cpu&) = delete;

    // Breakpoint: the slice stopped before an instruction at a breakpoint (see add_breakpoint).
    // Runaway: the slice stopped before code the program never wrote (see guard_runaway).
    // Exception: the program raised CPU exception `exception` (named in `fault`) and CS:IP is
    // what a 386 pushes for it: the faulting instruction, or the next one for a trap. The
    // board calls the program's handler, or names the fault when the program has none.
    enum class SliceEnd { Limit, Stopped, Halted, Fault, Breakpoint, Runaway, Exception };
    struct Slice { std::uint64_t executed; SliceEnd end; std::string fault; int exception = -1; };
    // Runs exactly `limit` instructions from CS:IP, or fewer when the slice is stopped, the
    // CPU halts or faults, or it reaches a breakpoint.
    Slice run(std::uint64_t limit) { return run(limit, limit); }
    // The same with an earlier boundary, `soft`, that the slice ends at like a limit unless
    // the CPU can pass it without anything noticing: in an idle loop, at the entry of a block,
    // or inside a block before which only quiet instructions (no store, no port, no flag
    // other than the arithmetic ones, nothing that can trap) run. Then on_soft_boundary is
    // called (with the count so far; executed_in_slice() says the same) and returns the next
    // such boundary, or 0 to end the slice here after all.
    Slice run(std::uint64_t limit, std::uint64_t soft);
    std::function<std::uint64_t(std::uint64_t at)> on_soft_boundary;
    // Fast-forward (on by default): a loop of at most 64 instructions that stores nothing,
    // does no port I/O and comes back to the same CS:IP with the same registers and flags
    // each time round cannot change anything until something outside it does; whole
    // iterations of it are counted without being run, up to the slice's limit. Soft
    // boundaries are passed without leaving the CPU where that is safe (above). Off, the
    // slice ends at every soft boundary and every instruction runs.
    void set_fast_forward(bool on) { fast_forward_ = on; }
    // What fast-forward makes of the instruction at `linear`: whether an idle loop may hold
    // it, and the registers it writes, as bits in the order EAX, EBX, ECX, EDX, ESI, EDI, EBP,
    // ESP, EFLAGS, CS, DS, ES, SS, FS, GS.
    static constexpr unsigned IDLE_REGISTERS = IdleFinder::REGISTERS;
    struct IdleInfo { bool idle = false; std::uint16_t writes = 0; unsigned size = 0; };
    IdleInfo idle_info(std::uint32_t linear) const;
    bool fast_forward() const { return fast_forward_; }
    // Instructions counted without being run, since power-on.
    std::uint64_t fast_forwarded() const { return skipped_; }
    // Blocks decoded since power-on, and those kept now (bounded: block_table.h).
    static constexpr std::size_t MAX_KEPT_BLOCKS = BlockTable::MAX_KEPT;
    std::uint64_t blocks_decoded() const { return blocks_.decoded(); }
    std::size_t blocks_kept() const { return blocks_.kept(); }

    // ---- Runaway programs ------------------------------------------------------------------
    // Memory as it is now is taken as what the program was loaded into, and `code` (linear
    // [begin, end) ranges) as where code may run as it was loaded: the program's image, NUVEK's
    // resident code. From now on an instruction outside `code` whose bytes are still what they
    // were here is never run: the slice ends before it (SliceEnd::Runaway), with CS:IP there.
    // Decided when a block is decoded, so it costs nothing per instruction. Every block
    // decoded so far is forgotten. Called between slices.
    using LinearRange = std::pair<std::uint32_t, std::uint32_t>;
    void guard_runaway(std::vector<LinearRange> code);
    // Where the last Runaway slice stopped (linear).
    std::uint32_t runaway_linear() const { return runaway_at_; }
    // Unicorn keeps every block it translates, in a buffer of 1 GiB that it never gives back
    // (and Unicorn 2.0.1 crashes when it fills up). Code translated afresh again and again
    // (code that rewrites itself in a loop, a long run of its own zeroes entered at ever new
    // places, each with a translation of hundreds of instructions) would take all of it: once
    // guarded, a program whose translations have taken MAX_TRANSLATED_BYTES of the buffer
    // stops as a runaway too, with runaway_retranslated() true. What the buffer holds is
    // measured where the Unicorn library says (exboard_unicorn_code_used): a long loop of
    // cheap instructions entered wherever an interrupt left it is far below the bound. With
    // another Unicorn each block is counted the first time it starts and ends where it does,
    // and each time its bytes change, at BYTES_PER_INSTRUCTION each instruction; the table of
    // blocks keeps its keys, up to MAX_TRANSLATED_INSTRUCTIONS.
    static constexpr std::uint64_t MAX_TRANSLATED_BYTES = std::uint64_t{32} << 20;
    static constexpr std::uint64_t BYTES_PER_INSTRUCTION = 64;
    static constexpr std::uint64_t MAX_TRANSLATED_INSTRUCTIONS = MAX_TRANSLATED_BYTES / BYTES_PER_INSTRUCTION;
    bool runaway_retranslated() const { return retranslated_; }
    // Bytes of the code buffer the program's translations took since it was guarded.
    std::uint64_t code_translated() const { return translated_; }

    // Port instructions get a code hook each, up to IO_SITE_HOOKS of them; a program with
    // more (one that runs through bytes of IN, say) has one hook on every instruction instead,
    // as Unicorn walks every hook at each hooked instruction.
    static constexpr std::size_t IO_SITE_HOOKS = 1024;
    std::size_t io_site_hooks() const { return io_hooks_.size(); }
    bool io_hooked_everywhere() const { return io_everywhere_; }
    // Ends the running slice after the present instruction (from inside a hook).
    void stop();
    // The same from inside a memory hook (stop() does it too).
    void stop_before_next() { stop(); }
    bool running() const { return running_; }
    // Instructions executed in the running slice so far (the present one included).
    std::uint64_t executed_in_slice() const { return pos_; }

    std::uint16_t reg16(Reg r) const;
    std::uint32_t reg32(Reg r) const;
    void set_reg16(Reg r, std::uint16_t value);
    void set_reg32(Reg r, std::uint32_t value);
    std::uint16_t cs() const;
    std::uint16_t ip() const;
    // Inside a memory hook: the offset of the instruction that makes the access. (Unicorn's
    // EIP holds that instruction's linear address there, not its offset.)
    std::uint16_t executing_ip() const;
    std::uint16_t flags() const;
    bool interrupts_enabled() const {
        if (running_ && !if_held_) return (flags() & FLAG_IF) != 0;
        if (!if_known_) {
            if_value_ = (flags() & FLAG_IF) != 0;
            if_known_ = true;
        }
        return if_value_;
    }
    void set_flags(std::uint16_t value);
    void jump(std::uint16_t cs, std::uint16_t ip);

    void read(std::uint32_t linear, void* dst, std::size_t size) const;
    void write(std::uint32_t linear, const void* src, std::size_t size);
    std::uint8_t read8(std::uint32_t linear) const;
    std::uint16_t read16(std::uint32_t linear) const;
    void write8(std::uint32_t linear, std::uint8_t v);
    void write16(std::uint32_t linear, std::uint16_t v);
    void push16(std::uint16_t value);
    std::uint16_t pop16();

    // Real-mode interrupt entry: push FLAGS, CS, IP; clear IF and TF; CS:IP from the vector.
    void enter_interrupt(std::uint8_t vector);
    // `fn` is called before each IRET runs (at its linear address), with the registers as the
    // IRET finds them. From then on each IRET has a site hook of its own (the blocks decoded
    // so far are decoded again), so this costs nothing between them; until then, nothing.
    // Called between slices.
    void on_interrupt_return(std::function<void(std::uint32_t linear)> fn);

    // For a request waiting while IF is clear: the running (or next) slice ends at the first
    // boundary where the CPU would take it. That is right after POPF or IRET set IF, but one
    // instruction after STI, as the 386 takes an interrupt only after the instruction that
    // follows STI. Cleared at the end of each slice.
    void stop_when_interrupts_enabled();
    // The last instruction executed holds interrupts off for one more: STI, MOV SS or POP SS.
    bool interrupts_inhibited() const;

    // Called for every guest write into [begin, end) of linear memory.
    void watch_writes(std::uint32_t begin, std::uint32_t end,
                      std::function<void(std::uint32_t linear, unsigned size)> fn);

    // Calls `fn(context, linear, size)` for every guest store into [begin, end), and does
    // nothing else (no stop, no instruction position): for bookkeeping that must stay cheap,
    // such as noticing a store into memory whose contents another part keeps an index of.
    using StoreFn = void (*)(void* context, std::uint32_t linear, unsigned size);
    void note_stores(std::uint32_t begin, std::uint32_t end, StoreFn fn, void* context);

    // ---- Debugging: the emulator's own hooks, never a write to guest memory ----------------
    // A slice ends before the instruction at `linear` (SliceEnd::Breakpoint), unless it is the
    // first instruction of the slice and ignore_breakpoint_once(linear) was called for it.
    void add_breakpoint(std::uint32_t linear);
    void remove_breakpoint(std::uint32_t linear);
    void ignore_breakpoint_once(std::uint32_t linear) { ignore_once_ = linear; ignore_once_valid_ = true; }
    // Calls `fn` for each guest access that overlaps [begin, end): writes, reads or both. The
    // function may call stop() to end the slice after the accessing instruction. Returns a
    // handle for remove_access_watch().
    enum class Access { Write = 1, Read = 2, Both = 3 };
    using AccessFn = std::function<void(std::uint32_t linear, unsigned size, bool write)>;
    int add_access_watch(std::uint32_t begin, std::uint32_t end, Access kind, AccessFn fn);
    void remove_access_watch(int handle);

    // ---- The program's debug registers ---------------------------------------------------
    // DR0-DR7 as the program sees them (4 and 5 are 6 and 7). The CPU carries out MOV to and
    // from them itself: execute breakpoints stop before their instruction, data breakpoints
    // after the accessing one, the trap flag after each instruction, each as INT 1 with
    // DR6's B0-B3, BS or BD set. None of this touches the debugger's own breakpoints.
    std::uint32_t debug_register(unsigned n) const { return dr_[dr_index(n)]; }
    static constexpr std::uint32_t DR6_BS = 0x4000, DR6_BD = 0x2000, DR7_GD = 0x2000;
    // Back to their power-on values, no breakpoint set (for a restart of the program).
    void reset_debug_registers();
    // While on, the board's memory accesses are a service's on the program's behalf (as a
    // DOS's would be), which a data breakpoint cannot trap inside: one that covers them ends
    // the run with that said.
    void set_in_service(bool on) { in_service_ = on; }

    // ---- State as a value ------------------------------------------------------------------
    // What the CPU holds between two slices: every register as Unicorn keeps it (segments,
    // flags and the hidden parts included), the 1 MiB of memory, the program's debug
    // registers, the instruction that may hold interrupts off, and the counts the runaway
    // guard bounds. Read and put back between slices only. A state belongs to the load of
    // the program it was read in (the runaway guard's picture of what was loaded): putting
    // it back after the program was loaded again throws CpuError.
    struct State {
        std::vector<std::uint8_t> registers;   // Unicorn's context, as a blob
        std::vector<std::uint8_t> memory;      // MEMORY_SIZE bytes
        std::uint32_t dr[8] = {};
        bool dr_trap = false;
        std::uint32_t executing_linear = 0;
        bool executing_valid = false;
        bool guest_tf = false;
        std::uint32_t step_next = 0;
        std::uint64_t skipped = 0;
        bool guest_ran = false;
        std::uint64_t guard = 0;
        std::uint64_t translated = 0;
        bool retranslated = false;
        std::unordered_set<std::uint64_t> translated_keys;
    };
    State state() const;
    void restore(const State& s);
    // Throws CpuError, saying why, when restore() would refuse `s`; it checks this before it
    // changes anything.
    void check_restorable(const State& s) const;

    static constexpr std::uint16_t FLAG_CF = 0x0001, FLAG_ZF = 0x0040, FLAG_TF = 0x0100,
                                   FLAG_IF = 0x0200, FLAG_DF = 0x0400;

    // Where the translator gave up, when it could be found (linear address).
    bool fault_address(std::uint32_t* linear) const {
        if (fault_known_) *linear = fault_linear_;
        return fault_known_;
    }
    // Whether the interrupt being handed to CpuPorts::interrupt is a CPU exception the CPU
    // knows of (the trap flag's), rather than one the board tells from INT n by its bytes.
    bool raising_exception() const { return raising_exception_; }
    // The linear address of the last instruction executed, when it is known.
    bool last_instruction(std::uint32_t* linear) const {
        if (executing_valid_) *linear = executing_linear_;
        return executing_valid_;
    }

private:
    static unsigned dr_index(unsigned n) { return n == 4 ? 6 : n == 5 ? 7 : n & 7; }
    static void on_block(uc_struct* uc, std::uint64_t address, std::uint32_t size, void* self);
    [[gnu::noinline]] static void on_long_block(uc_struct* uc, std::uint32_t start, std::uint32_t size, Cpu* self,
                                                Block* b);
    [[gnu::always_inline]] static void enter_known_block(uc_struct* uc, std::uint32_t start, std::uint32_t size,
                                                         Cpu* self, Block* b);
    [[gnu::noinline]] static void on_block_entry(uc_struct* uc, std::uint32_t start, std::uint32_t size, Cpu* self,
                                                 Block* known);
    static void on_code(uc_struct* uc, std::uint64_t address, std::uint32_t size, void* self);
    static void on_breakpoint(uc_struct* uc, std::uint64_t address, std::uint32_t size, void* self);
    static std::uint32_t on_in(uc_struct* uc, std::uint32_t port, int size, void* self);
    static void on_out(uc_struct* uc, std::uint32_t port, int size, std::uint32_t value, void* self);
    static void on_intr(uc_struct* uc, std::uint32_t intno, void* self);
    static bool on_mem_write(uc_struct* uc, int type, std::uint64_t address, int size, std::int64_t value, void* self);
    void check(int err, const char* call) const;

    static constexpr std::uint8_t KIND_IO = Block::KIND_IO, KIND_PUSHF = Block::KIND_PUSHF, KIND_IRET = Block::KIND_IRET,
                                  KIND_CPU = Block::KIND_CPU;
    Block* lookup_block(std::uint32_t start, std::uint32_t size);
    void enter_block(Block& b, std::uint32_t start);
    void count_block(Block& b);
    void skip(std::uint64_t period);
    // Soft boundaries in the quiet start of the block about to run, passed; false when the
    // slice must end at one of them after all.
    bool pass_soft_boundaries(const Block& b);
    // Where the running slice is, exactly: instructions of the slice before the present one.
    std::uint64_t position_at(std::uint32_t linear) const;
    void stop_at_entry(std::uint32_t linear);
    // Hooks added since a block was translated take effect once it is translated again.
    void hook_sites(const Block& b);

    uc_struct* uc_ = nullptr;
    std::uint8_t* memory_ = nullptr;
    std::size_t disasm_ = 0;
    CpuPorts ports_;
    // executed_: instructions counted in this slice (the running block included, whole);
    // block_base_: those before the running block; pos_: the exact count while a hook runs.
    std::uint64_t executed_ = 0, limit_ = 0, soft_ = 0, block_base_ = 0;
    // The smaller of limit_ and soft_, which a block's entry compares with: both are set
    // through these, which keep it.
    std::uint64_t entry_limit_ = 0;
    void set_limit(std::uint64_t limit) { limit_ = limit; entry_limit_ = std::min(limit_, soft_); }
    void set_soft(std::uint64_t soft) { soft_ = soft; entry_limit_ = std::min(limit_, soft_); }
    std::uint64_t pos_ = 0;
    bool running_ = false;
    // What the next block's entry must look at before the count moves on: a stop asked for, new
    // hooks (the block is translated again first), a watch for IF, the last stretch stepped.
    // One byte each, and read together as one word by on_block's common path (entry_asks_
    // zero: none of them), which every block entry takes.
    union {
        struct {
            bool stop_requested_;
            bool restart_;
            bool stop_on_if_;   // for a request waiting while IF is clear
            bool stepping_;     // the last stretch before the limit runs with TF set: one instruction a block
        };
        std::uint32_t entry_asks_ = 0;
    };
    static_assert(sizeof(bool) == 1, "the entry's flags are read as one word");
    Block* block_ = nullptr;          // the block running now
    BlockTable blocks_;   // attached to memory once it is mapped
    std::set<std::uint32_t> io_sites_;   // instructions with a code hook (port I/O)
    std::vector<std::size_t> io_hooks_;  // their hooks
    bool io_everywhere_ = false;         // the step hook serves them all
    void hook_io_everywhere();
    std::vector<std::pair<std::uint32_t, std::uint32_t>> retranslate_;
    // Inside the hook of a port-I/O instruction (and where the next one starts), or a watch.
    bool in_site_ = false, in_watch_ = false;
    std::uint32_t site_next_ = 0;
    bool pushf_fixup_ = false;
    // Breakpoints, each with its own bounded code hook.
    std::unordered_map<std::uint32_t, std::size_t> breakpoints_;
    std::uint32_t ignore_once_ = 0;
    bool ignore_once_valid_ = false, at_breakpoint_ = false;
    // While a debugger's access watch is on, every instruction has a code hook, so that a
    // stop asked for by an access lands right after the accessing instruction.
    std::size_t step_hook_ = 0;
    void set_step_hooks(bool on);
    // On for the rest of a slice whose stepped stretch met a block Unicorn translated as more
    // than one instruction despite TF (code that stores into its own block): the hook on
    // every instruction then ends the slice at its limit exactly.
    bool step_hooks_for_slice_ = false;
    // Fast-forward: the idle loop being followed (made with Unicorn), and the instructions
    // counted without being run.
    bool fast_forward_ = true;
    IdleFinder idle_;
    std::uint64_t skipped_ = 0;
    // The last soft boundary offered to on_soft_boundary in this slice: never offered twice.
    std::uint64_t offered_ = UINT64_MAX;
    // IF read from Unicorn once (building EFLAGS costs more than the rest of a preemption
    // point) where it cannot change: between slices, and while points are passed inside a
    // block or an idle skip (what runs up to them is quiet). Forgotten whenever the program
    // runs and whenever EFLAGS is written from outside.
    bool if_held_ = false;
    mutable bool if_known_ = false, if_value_ = false;
    struct HoldIf {
        explicit HoldIf(Cpu& c) : cpu(c) { cpu.if_held_ = true; cpu.if_known_ = false; }
        ~HoldIf() { cpu.if_held_ = false; }
        Cpu& cpu;
    };
    // Where the slice stopped, when it stopped before an instruction.
    std::uint32_t resume_linear_ = 0;
    bool resume_valid_ = false;
    // The runaway guard (cpu_runaway.cpp).
    bool runaway_guarded_ = false, runaway_hit_ = false;
    std::uint32_t runaway_at_ = 0;
    // Memory as guard_runaway found it: a mapping of its own, written only where the memory
    // may not be zero (before the program first runs, where the host wrote it).
    std::uint8_t* loaded_ = nullptr;
    bool guest_ran_ = false;
    std::uint64_t host_written_[MEMORY_SIZE / 4096 / 64] = {};   // 4 KiB pages, a bit each
    void note_host_write(std::uint32_t linear, std::size_t size);
    std::vector<LinearRange> loaded_code_;
    std::uint64_t translated_ = 0;
    // The engine's exboard_unicorn_code_used() when translated_ was 0 (moved on by what it
    // took that is not the program's doing), and at its latest translation.
    std::uint64_t code_used_base_ = 0, code_used_last_ = 0;
    // Where translations started since the program was guarded, a bit each linear address;
    // after a state is put back (which drops every translation), the starts whose next
    // translation is not counted, and whether the latest translation was such a one.
    std::vector<std::uint64_t> translated_starts_, free_starts_;
    bool last_translation_free_ = false;
    bool retranslated_ = false;
    std::unordered_set<std::uint64_t> translated_keys_;   // blocks translated since guarded
    // The program's own doing (its debug registers) had Unicorn drop what it translated.
    void retranslated_by_program();
    // Counts a block just decoded against the bound (without the engine's measure); true once
    // over it.
    bool count_translation(const Block& b, bool rewritten);
    // After each of the engine's translations (of code at `pc`): its measure against the
    // bound. Once over it, the block just translated is stopped at its entry (on_block_entry).
    void count_engine_translation(std::uint64_t pc);
    // The engine's measure taken as the point from which the program's translations count.
    void start_engine_count(std::uint64_t translated);
    std::uint32_t runaway_from(const Block& b) const;
    bool unwritten(std::uint32_t from, std::uint32_t to) const;
    // At a block's entry, for a block with unwritten code: true when the slice ends here.
    bool runaway_entry(const Block& b, std::uint32_t start);
    void forget_blocks();
    void check_every_store();
    // The translator aborted (see cpu.cpp): Unicorn is not called again.
    bool poisoned_ = false;
    std::string untranslatable_fault();
    // Around each of Unicorn's translations: FF /3 and FF /5 register forms hidden from it.
    static void guard_translation(void* self, std::uint64_t pc, bool before);
    std::vector<std::pair<std::uint32_t, std::uint16_t>> hidden_;   // where, and the bytes
    std::uint32_t fault_linear_ = 0;
    bool fault_known_ = false;
    // The linear address of the instruction executing now (set before each one runs), and
    // whether it is still the last one executed (not so once CS:IP is moved from outside).
    std::uint32_t executing_linear_ = 0;
    bool executing_valid_ = false;
    bool inhibits_interrupts(std::uint32_t linear) const;
    // Each watch has its own Unicorn hook, which is given the watch itself.
    struct Watch { std::uint32_t begin, end; std::function<void(std::uint32_t, unsigned)> fn; Cpu* cpu; };
    std::vector<std::unique_ptr<Watch>> watches_;
    struct StoreNote { std::uint32_t begin, end; StoreFn fn; void* context; };
    std::vector<std::unique_ptr<StoreNote>> store_notes_;
    static bool on_store(uc_struct* uc, int type, std::uint64_t address, int size, std::int64_t value, void* note);
    struct AccessWatch { std::uint32_t begin, end; AccessFn fn; std::size_t hooks[2]; int hook_count; int handle; Cpu* cpu; };
    void enter_watch(uc_struct* uc);
    std::vector<std::unique_ptr<AccessWatch>> access_watches_;
    int next_access_handle_ = 1;
    static bool on_access(uc_struct* uc, int type, std::uint64_t address, int size, std::int64_t value, void* watch);

    // What the CPU carries out itself, or refuses, before Unicorn runs it (i386_isa.h).
    void on_cpu_site(std::uint32_t linear, std::uint64_t before);
    // The slice ends before the instruction at `linear`: `then` says what follows.
    enum class Pending { None, Emulate, Exception, Fault };
    Pending pending_ = Pending::None;
    std::uint32_t pending_linear_ = 0;
    int pending_vector_ = -1;
    std::string pending_what_;
    // `counted`: the instruction raised the exception and counts as executed.
    void end_before(std::uint32_t linear, std::uint64_t before, Pending then, bool counted = false);
    // Carries out the pending MOV DRn at CS:IP; false when it raised an exception or a fault.
    bool emulate_debug_register();
    // Whether the LMSW or MOV CR0 at `linear` may run: not when it would set PE or PG.
    bool control_write_allowed(std::uint32_t linear, bool lmsw, unsigned gpr, std::string* why);
    std::uint32_t dr_[8] = {0, 0, 0, 0, 0, 0, 0xFFFF0FF0u, 0x00000400u};   // as after reset
    // The breakpoints DR7 enables, as Unicorn hooks.
    std::vector<std::size_t> dr_hooks_;
    std::vector<int> dr_watches_;
    std::uint32_t dr_exec_[4] = {};
    std::uint8_t dr_exec_mask_ = 0;
    // A data breakpoint was hit: INT 1 after the instruction (or, hit by an interrupt's
    // entry between two slices, before the next one runs).
    bool dr_trap_ = false;
    struct DataBreakpoint { std::uint32_t begin = 0, end = 0; bool reads = false; };
    DataBreakpoint dr_data_[4];
    std::uint8_t dr_data_mask_ = 0;
    // What the board does on the program's behalf inside an interrupt: the entry's pushes
    // (which a data breakpoint catches as a 386 does) and a service's accesses (which it
    // cannot: the service runs outside the CPU).
    bool in_entry_ = false, in_service_ = false;
    void host_access(std::uint32_t linear, std::size_t size, bool write);
    std::string apply_dr7();
    std::uint32_t dr_applied_[5] = {};
    bool dr_applied_valid_ = false;
    static void on_dr_breakpoint(uc_struct* uc, std::uint64_t address, std::uint32_t size, void* self);
    // A MOV DRn that Unicorn ran itself, its site hook having missed it (Unicorn decoded the
    // bytes before it otherwise, or ran a block translated before a store changed it): the
    // write is the CPU's as any other, and the breakpoints follow once the block has ended.
    static void on_unhooked_debug_register(void* self, unsigned reg, std::uint32_t value);
    bool dr_unhooked_ = false;
    // The program's own trap flag, while the CPU steps with TF for itself.
    bool guest_tf_ = false;
    std::uint32_t step_next_ = 0;   // the instruction a stepped trap comes after
    // The program's TF after the instruction at step_next_: what POPF or IRET loaded, else `tf`.
    bool popped_tf(bool tf) const;
    // A memory access past the board's 1 MiB: the instruction that made it.
    static bool on_unmapped(uc_struct* uc, int type, std::uint64_t address, int size, std::int64_t value, void* self);
    std::uint32_t unmapped_linear_ = 0;   // the address accessed
    bool find_accessing_instruction(std::uint32_t address, std::uint32_t* linear) const;
    std::uint32_t operand_linear(const cs_x86_op& op) const;
    bool unmapped_known_ = false;
    // A hook failed (a guest action the board could not carry out): the slice ends with it.
    void fail_in_hook(const std::string& why);
    bool raising_exception_ = false;
    std::function<void(std::uint32_t)> on_iret_;
    // Loads of a program seen by guard_runaway, to tie a State to its load.
    std::uint64_t guards_ = 0;
    // Unicorn's context, kept to read and put back the registers (cpu_state.cpp).
    uc_context* context_ = nullptr;
};

}  // namespace exboard
