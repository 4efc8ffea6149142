// The board's CPU: a 386-class core in real mode, run by Unicorn (x86, 16-bit mode, 486
// model), with 1 MiB of memory. Virtual time is the count of guest instructions, kept exact:
// instructions are counted per translated block (each block's count decoded once and cached),
// port accesses and interrupts know the exact instruction they happen at, and a slice can end
// at any instruction boundary (the last stretch before a limit is stepped one instruction at a
// time). Short loops that cannot change anything until the next event are fast-forwarded by
// whole iterations (see set_fast_forward).
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <stdexcept>
#include <unordered_map>
#include <string>
#include <unordered_set>
#include <vector>

struct uc_struct;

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
    enum class SliceEnd { Limit, Stopped, Halted, Fault, Breakpoint };
    struct Slice { std::uint64_t executed; SliceEnd end; std::string fault; };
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
    static constexpr unsigned IDLE_REGISTERS = 15;
    struct IdleInfo { bool idle = false; std::uint16_t writes = 0; unsigned size = 0; };
    IdleInfo idle_info(std::uint32_t linear) const;
    bool fast_forward() const { return fast_forward_; }
    // Instructions counted without being run, since power-on.
    std::uint64_t fast_forwarded() const { return skipped_; }
    // Ends the running slice after the present instruction (from inside a hook).
    void stop();
    // The same from inside a memory hook (stop() does it too).
    void stop_before_next() { stop(); }
    bool running() const { return running_; }
    // Instructions executed in the running slice so far (the present one included).
    std::uint64_t executed_in_slice() const { return pos_; }

    std::uint16_t reg16(int uc_reg) const;
    std::uint32_t reg32(int uc_reg) const;
    void set_reg16(int uc_reg, std::uint16_t value);
    void set_reg32(int uc_reg, std::uint32_t value);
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

    static constexpr std::uint16_t FLAG_CF = 0x0001, FLAG_ZF = 0x0040, FLAG_TF = 0x0100,
                                   FLAG_IF = 0x0200, FLAG_DF = 0x0400;

private:
    struct Block;
    static void on_block(uc_struct* uc, std::uint64_t address, std::uint32_t size, void* self);
    [[gnu::noinline]] static void on_block_entry(uc_struct* uc, std::uint32_t start, std::uint32_t size, Cpu* self,
                                                 Block* known);
    static void on_code(uc_struct* uc, std::uint64_t address, std::uint32_t size, void* self);
    static void on_breakpoint(uc_struct* uc, std::uint64_t address, std::uint32_t size, void* self);
    static std::uint32_t on_in(uc_struct* uc, std::uint32_t port, int size, void* self);
    static void on_out(uc_struct* uc, std::uint32_t port, int size, std::uint32_t value, void* self);
    static void on_intr(uc_struct* uc, std::uint32_t intno, void* self);
    static bool on_mem_write(uc_struct* uc, int type, std::uint64_t address, int size, std::int64_t value, void* self);
    void check(int err, const char* call) const;

    // One translated block as Unicorn runs it: where its instructions start and what they are.
    struct Block {
        std::uint32_t start = 0, size = 0;
        std::vector<std::uint8_t> bytes;      // the code it was decoded from
        std::vector<std::uint16_t> offsets;   // of each instruction, from start
        std::vector<std::uint8_t> kinds;      // KIND_* of each instruction
        bool pure = false;                    // may be part of an idle loop
        // Leading instructions that nothing outside the CPU can notice running: a soft
        // boundary after one of them is passed without stopping there.
        std::uint32_t quiet = 0;
        std::uint16_t writes = 0;             // registers its pure start writes (IDLE_REGISTERS)
        std::uint32_t idle_misses = 0, idle_wait = 0;
        // Both kept by decode(), as every block entry asks for them.
        std::uint32_t n = 0, last_linear = 0;
        std::uint32_t count() const { return n; }
        std::uint32_t last() const { return last_linear; }
        // Instructions of the block before the one at `linear`, or count() past its end.
        std::uint32_t index_of(std::uint32_t linear) const;
    };
    static constexpr std::uint8_t KIND_IO = 1, KIND_PUSHF = 2, KIND_INHIBIT = 4;
    Block* lookup_block(std::uint32_t start, std::uint32_t size);
    void enter_block(Block& b, std::uint32_t start);
    void count_block(Block& b);
    void decode(Block& b);
    bool idle_check(Block& b);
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
    std::uint64_t executed_ = 0, limit_ = 0, soft_ = 0, block_base_ = 0, pos_ = 0;
    bool running_ = false, stop_requested_ = false;
    std::unordered_map<std::uint64_t, std::unique_ptr<Block>> blocks_;
    Block* block_ = nullptr;          // the block running now
    // The blocks met lately, by where they start (a loop of a few blocks finds each here).
    static constexpr unsigned RECENT_BITS = 9;
    static unsigned recent_index(std::uint32_t start) { return (start * 2654435761u) >> (32 - RECENT_BITS); }
    Block* recent_[1u << RECENT_BITS] = {};
    std::set<std::uint32_t> io_sites_;   // instructions with a code hook (port I/O)
    std::vector<std::pair<std::uint32_t, std::uint32_t>> retranslate_;
    bool restart_ = false;
    // Inside the hook of a port-I/O instruction (and where the next one starts), or a watch.
    bool in_site_ = false, in_watch_ = false;
    std::uint32_t site_next_ = 0;
    // The last stretch before the limit runs with TF set: one instruction a block.
    bool stepping_ = false, pushf_fixup_ = false;
    // Breakpoints, each with its own bounded code hook.
    // Breakpoints, each with its own bounded code hook.
    std::unordered_map<std::uint32_t, std::size_t> breakpoints_;
    std::uint32_t ignore_once_ = 0;
    bool ignore_once_valid_ = false, at_breakpoint_ = false;
    // While a debugger's access watch is on, every instruction has a code hook, so that a
    // stop asked for by an access lands right after the accessing instruction.
    std::size_t step_hook_ = 0;
    void set_step_hooks(bool on);
    // Fast-forward: the loop's first block, its registers and the count when last seen.
    bool fast_forward_ = true, anchor_valid_ = false;
    std::uint32_t anchor_start_ = 0;
    std::uint64_t anchor_count_ = 0;
    // The loop's registers when last seen (those of anchor_mask_, once anchor_known_), and
    // those the blocks run since then write.
    std::uint32_t anchor_regs_[IDLE_REGISTERS] = {};
    std::uint16_t anchor_mask_ = 0, loop_writes_ = 0;
    bool anchor_known_ = false;
    bool read_idle_registers(std::uint16_t mask, std::uint32_t* out);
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
    // The translator aborted (see cpu.cpp): Unicorn is not called again.
    bool poisoned_ = false;
    std::string untranslatable_fault();
public:
    // Where the translator gave up, when it could be found (linear address).
    bool fault_address(std::uint32_t* linear) const {
        if (fault_known_) *linear = fault_linear_;
        return fault_known_;
    }
private:
    std::uint32_t fault_linear_ = 0;
    bool fault_known_ = false;
    // The linear address of the instruction executing now (set before each one runs), and
    // whether it is still the last one executed (not so once CS:IP is moved from outside).
    std::uint32_t executing_linear_ = 0;
    bool executing_valid_ = false;
    bool stop_on_if_ = false;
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
};

}  // namespace exboard
