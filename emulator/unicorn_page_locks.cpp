// Linked into libexboard_unicorn.so ahead of Unicorn 2.0.1's own archive, whose definitions of
// the page-collection functions the build makes weak (emulator/CMakeLists.txt), so that ours
// are the ones every caller inside Unicorn reaches; and cpu_exec and tb_gen_code are wrapped
// by the linker (--wrap), so that ours run around Unicorn's.
//
// Why the page locks: in Unicorn 2.0.1, every guest store into a 4 KiB page that also holds
// translated code goes through page_collection_lock(): it allocates a tree, walks the list of
// every block translated on the page to add the pages each one spans, and frees it all again
// in page_collection_unlock(). The collection exists to take page locks for QEMU's threads,
// but Unicorn runs one thread and its page locks do nothing, and the callers use the
// collection only to hand it back to page_collection_unlock(). A .COM keeps its code and its
// variables in the same page, so for EXAM.COM this walk was over a third of the host's time.
// Unicorn's own later releases make the two functions do nothing in the same way.
//
// Why the stores: Unicorn 2.0.1 keeps no record of dirty pages, so every page's TLB entry
// says "not dirty" and every store takes the slow path (its memory hooks, the region look-up,
// the look-up of the written bytes against the page's code), some 300 host instructions. The
// first store into a page through that path tells Unicorn, with its own tlb_set_dirty(), that
// the page needs no checks: later stores into it are a plain host store. The written bytes of
// that first store are still checked as before. What is left to find is a later store that
// writes over code, and exboard's CPU finds it where it matters, at the entry of a block whose
// bytes are not those it was decoded from: it has the block translated again and marks the
// page with exboard_unicorn_check_page(), after which every store into that page is checked by
// Unicorn again, exactly (self-modifying code runs as before from then on). While a memory
// hook is on, the CPU asks for every store to be checked (exboard_unicorn_check_all_stores):
// code translated before the hook has no call of it in its fast path.
//
// Why tb_gen_code: Unicorn 2.0.1's translator aborts the process on some byte sequences that
// are only invalid opcodes on a 386 (FF /3 and FF /5 with a register operand). The CPU gives a
// guard (exboard_unicorn_guard_translation) that is called before each translation, with the
// address it starts at, and after it: it hides such instructions from the translator for that
// time, and the CPU raises the 386's invalid opcode before they run. The same wrapper measures
// how much of Unicorn's code buffer the translations take (exboard_unicorn_code_used): each
// block is allocated in the buffer right after the one before, its host code behind it, so
// the distance between two blocks is what the first one took.
//
// Why helper_set_dr: Unicorn 2.0.1's MOV to a debug register turns an enabled execute
// breakpoint into one of QEMU's, which flushes every translation from inside the helper,
// while the block that called it is running: it returns into a code buffer that was cleared,
// and the process dies. The CPU carries out MOV DRn itself, stopped before it by a hook; a
// MOV DRn it did not see (Unicorn decodes some bytes otherwise than the 386, or runs a block
// translated before a store it let go changed it) is handed to the CPU instead
// (exboard_unicorn_take_debug_registers), and Unicorn's own breakpoint code never runs.

#include <cstdint>
#include <mutex>
#include <unordered_map>

struct uc_struct;
struct page_collection;
struct CPUState;

extern "C" {

// Unicorn's, inside the same library.
int __real_cpu_exec_x86_64(uc_struct* uc, CPUState* cpu);
struct TranslationBlock;
TranslationBlock* __real_tb_gen_code_x86_64(CPUState* cpu, std::uint64_t pc, std::uint64_t cs_base,
                                            std::uint32_t flags, int cflags);
struct CPUX86State;
void __real_helper_set_dr_x86_64(CPUX86State* env, int reg, std::uint64_t value);
void tlb_set_dirty_x86_64(CPUState* cpu, std::uint64_t vaddr);
void tlb_flush_page_x86_64(CPUState* cpu, std::uint64_t addr);
void tlb_flush_x86_64(CPUState* cpu);

}

namespace {

constexpr std::uint64_t PAGE = 4096;
// The board's memory: 1 MiB, linear = physical = Unicorn's RAM address (real mode, one RAM
// block at 0). Pages beyond it are left as Unicorn has them.
constexpr std::uint64_t PAGES = 0x100000 / PAGE;

using Guard = void (*)(void* context, std::uint64_t pc, bool before);
using DebugWrite = void (*)(void* context, unsigned reg, std::uint32_t value);

struct Stores {
    CPUState* cpu = nullptr;        // known once the engine has run
    Guard guard = nullptr;          // around each translation
    void* guard_context = nullptr;
    DebugWrite debug_write = nullptr;   // a MOV DRn Unicorn runs
    void* debug_context = nullptr;
    bool check_all = false;         // a memory hook is on: no page is let go
    bool flush_pending = false;     // a page's checks were asked for while not running
    bool checked[PAGES] = {};       // pages whose every store Unicorn checks
    bool let_go[PAGES] = {};        // pages whose stores went unchecked at some time
    unsigned unchecked = 0;         // pages let go so far (for the tests)
    std::uintptr_t last_block = 0;  // where the latest translation's block lies in the buffer
    std::uint64_t code_used = 0;    // bytes of the buffer taken by the translations before it
};

std::mutex registry_lock;
std::unordered_map<uc_struct*, Stores>& registry() {
    static auto* r = new std::unordered_map<uc_struct*, Stores>;
    return *r;
}

// The engine running on this thread, and its record.
thread_local uc_struct* running_uc = nullptr;
thread_local Stores* running = nullptr;

}  // namespace

extern "C" {

page_collection* page_collection_lock_x86_64(uc_struct* uc, std::uint64_t start, std::uint64_t) {
    // Reached for every store through the slow path into RAM, with the page's RAM address.
    Stores* s = running;
    if (s && running_uc == uc && !s->check_all) {
        const std::uint64_t page = start / PAGE;
        if (page < PAGES && !s->checked[page]) {
            tlb_set_dirty_x86_64(s->cpu, page * PAGE);
            s->let_go[page] = true;
            ++s->unchecked;
        }
    }
    return nullptr;
}

void page_collection_unlock_x86_64(page_collection*) {}

int __wrap_cpu_exec_x86_64(uc_struct* uc, CPUState* cpu) {
    Stores* s;
    {
        std::lock_guard<std::mutex> hold(registry_lock);
        s = &registry()[uc];
    }
    s->cpu = cpu;
    if (s->flush_pending) {
        s->flush_pending = false;
        tlb_flush_x86_64(cpu);
    }
    uc_struct* const outer_uc = running_uc;
    Stores* const outer = running;
    running_uc = uc;
    running = s;
    const int r = __real_cpu_exec_x86_64(uc, cpu);
    running_uc = outer_uc;
    running = outer;
    return r;
}

// Every translation starts here, inside cpu_exec (tb_find).
TranslationBlock* __wrap_tb_gen_code_x86_64(CPUState* cpu, std::uint64_t pc, std::uint64_t cs_base,
                                            std::uint32_t flags, int cflags) {
    Stores* s = running;
    if (!s) return __real_tb_gen_code_x86_64(cpu, pc, cs_base, flags, cflags);
    if (s->guard) s->guard(s->guard_context, pc, true);
    TranslationBlock* tb = __real_tb_gen_code_x86_64(cpu, pc, cs_base, flags, cflags);
    const auto at = reinterpret_cast<std::uintptr_t>(tb);
    // A block below the last one: the buffer was flushed and is filled from its start again
    // (nothing is taken back from the count).
    if (tb && at > s->last_block && s->last_block != 0) s->code_used += at - s->last_block;
    if (tb) s->last_block = at;
    if (s->guard) s->guard(s->guard_context, pc, false);
    return tb;
}

// Called by the code of a translated MOV DRn, which then ends its block.
void __wrap_helper_set_dr_x86_64(CPUX86State* env, int reg, std::uint64_t value) {
    Stores* s = running;
    if (!s || !s->debug_write) return __real_helper_set_dr_x86_64(env, reg, value);
    s->debug_write(s->debug_context, static_cast<unsigned>(reg), static_cast<std::uint32_t>(value));
}

// exboard's side, exported beside the uc_ API (declared in machine/unicorn_stores.h).

void exboard_unicorn_guard_translation(uc_struct* uc, Guard guard, void* context) {
    std::lock_guard<std::mutex> hold(registry_lock);
    Stores& s = registry()[uc];
    s.guard = guard;
    s.guard_context = context;
}

void exboard_unicorn_take_debug_registers(uc_struct* uc, DebugWrite write, void* context) {
    std::lock_guard<std::mutex> hold(registry_lock);
    Stores& s = registry()[uc];
    s.debug_write = write;
    s.debug_context = context;
}

bool exboard_unicorn_check_page(uc_struct* uc, std::uint64_t address) {
    const std::uint64_t page = address / PAGE;
    if (page >= PAGES) return false;
    std::lock_guard<std::mutex> hold(registry_lock);
    Stores& s = registry()[uc];
    if (s.checked[page]) return false;
    s.checked[page] = true;
    if (!s.let_go[page] || s.check_all) return false;   // nothing let go, or not since
    // The page's TLB entries lose the "dirty" mark: refilled, they send stores to the checks.
    if (running == &s) tlb_flush_page_x86_64(s.cpu, page * PAGE);
    else s.flush_pending = true;
    return true;
}

bool exboard_unicorn_check_all_stores(uc_struct* uc) {
    std::lock_guard<std::mutex> hold(registry_lock);
    Stores& s = registry()[uc];
    if (s.check_all) return false;
    s.check_all = true;
    if (running == &s) tlb_flush_x86_64(s.cpu);
    else s.flush_pending = true;
    return true;
}

unsigned exboard_unicorn_unchecked_pages(uc_struct* uc) {
    std::lock_guard<std::mutex> hold(registry_lock);
    auto it = registry().find(uc);
    return it == registry().end() ? 0 : it->second.unchecked;
}

std::uint64_t exboard_unicorn_code_used(uc_struct* uc) {
    std::lock_guard<std::mutex> hold(registry_lock);
    auto it = registry().find(uc);
    return it == registry().end() ? 0 : it->second.code_used;
}

void exboard_unicorn_forget(uc_struct* uc) {
    std::lock_guard<std::mutex> hold(registry_lock);
    registry().erase(uc);
}

}
