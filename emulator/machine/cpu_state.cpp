// The CPU's state as a value: Unicorn's context for the registers, our own mapping for the
// memory, and the few things the board's CPU keeps beside them from one slice to the next.
#include <unicorn/unicorn.h>

#include <algorithm>
#include <cstring>

#include "machine/cpu.h"
#include "machine/unicorn_stores.h"

namespace exboard {

Cpu::State Cpu::state() const {
    if (running_) throw CpuError("the CPU's state is read between slices, not inside one");
    if (poisoned_) throw CpuError("the CPU's state cannot be read once the translator has given up");
    auto* self = const_cast<Cpu*>(this);
    if (!context_) check(uc_context_alloc(uc_, &self->context_), "uc_context_alloc");
    check(uc_context_save(uc_, context_), "uc_context_save");
    State s;
    const auto* blob = reinterpret_cast<const std::uint8_t*>(context_);
    s.registers.assign(blob, blob + uc_context_size(uc_));
    s.memory.assign(memory_, memory_ + MEMORY_SIZE);
    std::copy(dr_, dr_ + 8, s.dr);
    s.dr_trap = dr_trap_;
    s.executing_linear = executing_linear_;
    s.executing_valid = executing_valid_;
    s.guest_tf = guest_tf_;
    s.step_next = step_next_;
    s.skipped = skipped_;
    s.guest_ran = guest_ran_;
    s.guard = guards_;
    s.translated = translated_;
    s.retranslated = retranslated_;
    s.translated_keys = translated_keys_;
    return s;
}

void Cpu::check_restorable(const State& s) const {
    if (running_) throw CpuError("the CPU's state is put back between slices, not inside one");
    if (poisoned_) throw CpuError("the CPU's state cannot be put back once the translator has given up");
    if (s.memory.size() != MEMORY_SIZE || s.registers.size() != uc_context_size(uc_))
        throw CpuError("the CPU's state is not one of this CPU's (" + std::to_string(s.memory.size()) +
                       " bytes of memory, " + std::to_string(s.registers.size()) + " of registers)");
    if (s.guard != guards_)
        throw CpuError("the CPU's state was read in another load of the program (load " + std::to_string(s.guard) +
                       ", now " + std::to_string(guards_) + ")");
}

void Cpu::restore(const State& s) {
    check_restorable(s);
    if (!context_) check(uc_context_alloc(uc_, &context_), "uc_context_alloc");
    std::memcpy(context_, s.registers.data(), s.registers.size());
    check(uc_context_restore(uc_, context_), "uc_context_restore");
    if_known_ = false;
    // Memory is ours; what Unicorn translated from it, and what we decoded, goes with it.
    std::memcpy(memory_, s.memory.data(), MEMORY_SIZE);
    uc_ctl_remove_cache(uc_, 0, MEMORY_SIZE);
    block_ = nullptr;
    forget_blocks();
    idle_.lose();
    std::copy(s.dr, s.dr + 8, dr_);
    apply_dr7();   // its hooks follow DR7; a DR7 it refuses was refused when it was written
    dr_trap_ = s.dr_trap;
    executing_linear_ = s.executing_linear;
    executing_valid_ = s.executing_valid;
    guest_tf_ = s.guest_tf;
    step_next_ = s.step_next;
    skipped_ = s.skipped;
    guest_ran_ = s.guest_ran;
    // After apply_dr7, which counts its own retranslation: the counts are the state's.
    translated_ = s.translated;
    // What Unicorn translates again because the state was put back (every translation was
    // dropped above) is not the program's: the first translation at each place translated
    // before in this load is not counted.
    start_engine_count(translated_);
    free_starts_ = translated_starts_;
    retranslated_ = s.retranslated;
    translated_keys_ = s.translated_keys;
}

}  // namespace exboard
