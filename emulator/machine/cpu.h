// The board's CPU: a 386-class core in real mode, run by Unicorn (x86, 16-bit mode, 486
// model), with 1 MiB of memory. Instructions are counted one by one so that every port
// access and interrupt knows the exact virtual time it happens at; a slice can be cut short
// at any instruction boundary.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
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
    // Runs at most `limit` instructions from CS:IP.
    Slice run(std::uint64_t limit);
    // Ends the running slice after the present instruction (from inside a hook).
    void stop();
    // The same from inside a memory hook, where stopping Unicorn at once would leave EIP
    // holding a linear address: the code hook stops before the next instruction instead.
    void stop_before_next() {
        if (running_) stop_requested_ = true;
    }
    bool running() const { return running_; }
    // Instructions executed in the running slice so far (the present one included).
    std::uint64_t executed_in_slice() const { return executed_; }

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
    bool interrupts_enabled() const { return (flags() & FLAG_IF) != 0; }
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
    static void on_code(uc_struct* uc, std::uint64_t address, std::uint32_t size, void* self);
    static std::uint32_t on_in(uc_struct* uc, std::uint32_t port, int size, void* self);
    static void on_out(uc_struct* uc, std::uint32_t port, int size, std::uint32_t value, void* self);
    static void on_intr(uc_struct* uc, std::uint32_t intno, void* self);
    static bool on_mem_write(uc_struct* uc, int type, std::uint64_t address, int size, std::int64_t value, void* self);
    void check(int err, const char* call) const;

    uc_struct* uc_ = nullptr;
    CpuPorts ports_;
    std::uint64_t executed_ = 0, limit_ = 0;
    bool running_ = false, stop_requested_ = false;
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
    struct Watch { std::uint32_t begin, end; std::function<void(std::uint32_t, unsigned)> fn; };
    std::vector<std::unique_ptr<Watch>> watches_;
    std::unordered_set<std::uint32_t> breakpoints_;
    std::uint32_t ignore_once_ = 0;
    bool ignore_once_valid_ = false, breakpoint_hit_ = false;
    struct AccessWatch { std::uint32_t begin, end; AccessFn fn; std::size_t hooks[2]; int hook_count; int handle; };
    std::vector<std::unique_ptr<AccessWatch>> access_watches_;
    int next_access_handle_ = 1;
    static bool on_access(uc_struct* uc, int type, std::uint64_t address, int size, std::int64_t value, void* watch);
};

}  // namespace exboard
