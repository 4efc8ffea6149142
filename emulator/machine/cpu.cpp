#include "machine/cpu.h"

#include <capstone/capstone.h>
#include <unicorn/unicorn.h>

#include <sys/mman.h>

#include <algorithm>
#include <cstring>

#include "machine/i386_isa.h"
#include "machine/process_signals.h"
#include "machine/unicorn_quirks.h"
#include "machine/unicorn_reg.h"
#include "machine/unicorn_stores.h"
#include "machine/hex.h"

namespace exboard {

// Unicorn's departures from the 386, and what is done about each: see unicorn_quirks.h.

void Cpu::check(int err, const char* call) const {
    if (err != UC_ERR_OK)
        throw CpuError(std::string(call) + " failed: " + uc_strerror(static_cast<uc_err>(err)));
}

Cpu::Cpu(CpuPorts ports) : ports_(std::move(ports)) {
    check(uc_open(UC_ARCH_X86, UC_MODE_16, &uc_), "uc_open");
    check(uc_ctl_set_cpu_model(uc_, UC_CPU_X86_486), "uc_ctl_set_cpu_model");
    // No exit address: a slice ends only where the hooks stop it. (With uc_emu_start's `until`,
    // Unicorn drops the blocks translated at that address after every run, which took a
    // failing look-up of an unmapped address each time: 6 % of a stress run's host
    // instructions, whose slices are short.)
    check(uc_ctl_exits_enable(uc_), "uc_ctl_exits_enable");
    // The memory is ours, so that a block's code is compared without a call into Unicorn.
    void* mem = mmap(nullptr, MEMORY_SIZE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mem == MAP_FAILED) throw CpuError("no memory for the board");
    memory_ = static_cast<std::uint8_t*>(mem);
    check(uc_mem_map_ptr(uc_, 0, MEMORY_SIZE, UC_PROT_ALL, memory_), "uc_mem_map_ptr");
    uc_hook h;
    check(uc_hook_add(uc_, &h, UC_HOOK_BLOCK, reinterpret_cast<void*>(&Cpu::on_block), this, 1, 0),
          "uc_hook_add(UC_HOOK_BLOCK)");
    check(uc_hook_add(uc_, &h, UC_HOOK_INSN, reinterpret_cast<void*>(&Cpu::on_in), this, 1, 0, UC_X86_INS_IN),
          "uc_hook_add(UC_X86_INS_IN)");
    check(uc_hook_add(uc_, &h, UC_HOOK_INSN, reinterpret_cast<void*>(&Cpu::on_out), this, 1, 0, UC_X86_INS_OUT),
          "uc_hook_add(UC_X86_INS_OUT)");
    check(uc_hook_add(uc_, &h, UC_HOOK_INTR, reinterpret_cast<void*>(&Cpu::on_intr), this, 1, 0),
          "uc_hook_add(UC_HOOK_INTR)");
    check(uc_hook_add(uc_, &h, UC_HOOK_MEM_READ_UNMAPPED | UC_HOOK_MEM_WRITE_UNMAPPED,
                      reinterpret_cast<void*>(&Cpu::on_unmapped), this, 1, 0),
          "uc_hook_add(UC_HOOK_MEM_UNMAPPED)");
    if (exboard_unicorn_guard_translation) exboard_unicorn_guard_translation(uc_, &Cpu::guard_translation, this);
    if (exboard_unicorn_take_debug_registers)
        exboard_unicorn_take_debug_registers(uc_, &Cpu::on_unhooked_debug_register, this);
    csh cs;
    if (cs_open(CS_ARCH_X86, CS_MODE_16, &cs) != CS_ERR_OK) throw CpuError("cs_open failed");
    cs_option(cs, CS_OPT_DETAIL, CS_OPT_ON);
    disasm_ = cs;
    blocks_.attach(memory_, MEMORY_SIZE, disasm_);
    // Real-mode power-on state of the parts that matter here. No coprocessor: CR0.EM set.
    set_flags(0x0002);
    std::uint32_t cr0 = 0;
    check(uc_reg_read(uc_, UC_X86_REG_CR0, &cr0), "uc_reg_read");
    cr0 |= 0x4u;
    check(uc_reg_write(uc_, UC_X86_REG_CR0, &cr0), "uc_reg_write");
}

Cpu::~Cpu() {
    if (disasm_) {
        csh cs = disasm_;
        cs_close(&cs);
    }
    if (uc_ && exboard_unicorn_forget) exboard_unicorn_forget(uc_);
    // After a translator abort Unicorn's state is not to be trusted, not even to close it.
    if (uc_ && !poisoned_) {
        if (context_) uc_context_free(context_);
        uc_close(uc_);
        munmap(memory_, MEMORY_SIZE);
    }
    if (loaded_) munmap(loaded_, MEMORY_SIZE);
}

Block* Cpu::lookup_block(std::uint32_t start, std::uint32_t size) {
    bool fresh = false, rewritten = false;
    const std::uint64_t forgotten = blocks_.times_forgotten();
    Block* b = blocks_.find(start, size, block_, &fresh, &rewritten);
    if (blocks_.times_forgotten() != forgotten && exboard_unicorn_check_page) {
        // What the table forgets it can no longer compare: a block translated before, then
        // written over by a store Unicorn let go unchecked, would run as it was. Every store
        // into the pages the forgotten blocks lay in is checked by Unicorn from now on, and
        // what was translated from a page whose stores were let go is translated again. The
        // rest stays translated: a program whose code fills the table (a long loop stepped
        // into at ever new places, one block an instruction) does not have all of it
        // translated again each time.
        const std::vector<std::uint64_t>& pages = blocks_.forgotten_pages();
        for (std::uint32_t page = 0; page < pages.size() * 64; ++page) {
            if (!(pages[page / 64] >> (page % 64) & 1u)) continue;
            if (!exboard_unicorn_check_page(uc_, page * 0x1000u)) continue;
            retranslate_.push_back({page * 0x1000u, page * 0x1000u + 0x1000u});
            restart_ = true;
        }
    }
    if (!b) return nullptr;
    if (fresh) {
        if (rewritten && exboard_unicorn_check_page) {
            // Written over since it was decoded, maybe by a store that Unicorn let go
            // unchecked (unicorn_stores.h): what Unicorn runs here, and any block of the same
            // pages, may be the old code. Stores into the pages are checked from now on, as
            // exactly as Unicorn does, and what was translated from them is translated again
            // before it runs. A page checked already needs neither.
            for (std::uint32_t page = start & ~0xFFFu; page < start + size; page += 0x1000u) {
                if (!exboard_unicorn_check_page(uc_, page)) continue;
                retranslate_.push_back({page, page + 0x1000u});
                restart_ = true;
            }
        }
        b->runaway = count_translation(*b, rewritten) ? 0 : runaway_from(*b);
        b->idle_misses = b->idle_wait = 0;
        hook_sites(*b);
    }
    // A block with unwritten code is left out of the recent ones, so that every entry of it
    // takes the full path, which stops the program before that code.
    blocks_.set_recent(start, b->runaway < b->count() ? nullptr : b);
    return b;
}

// Port I/O needs the exact instruction, and a stop asked for by the access must land right
// after it: a bounded code hook over the instruction and the one after it gives both. What
// the CPU carries out or refuses itself (KIND_CPU) is hooked the same way. A block
// decoded with sites not yet hooked is translated again before it runs.
void Cpu::hook_sites(const Block& b) {
    if (io_everywhere_) return;
    for (std::uint32_t i = 0; i < b.count(); ++i) {
        if (!(b.kinds[i] & (KIND_IO | KIND_CPU | KIND_IRET))) continue;
        const std::uint32_t at = b.start + b.offsets[i];
        if (!io_sites_.insert(at).second) continue;
        if (io_sites_.size() > IO_SITE_HOOKS) return hook_io_everywhere();
        const std::uint32_t next = i + 1 < b.count() ? b.start + b.offsets[i + 1] : b.start + b.size;
        uc_hook h;
        check(uc_hook_add(uc_, &h, UC_HOOK_CODE, reinterpret_cast<void*>(&Cpu::on_code), this, at, next),
              "uc_hook_add(UC_HOOK_CODE)");
        io_hooks_.push_back(h);
        retranslate_.push_back({at, next + 1});
        restart_ = true;
    }
}

// The step hook's on_code finds the port instructions as a site's hook does.
void Cpu::hook_io_everywhere() {
    for (std::size_t h : io_hooks_) uc_hook_del(uc_, h);
    io_hooks_.clear();
    io_sites_.clear();
    retranslate_.clear();
    io_everywhere_ = true;
    set_step_hooks(true);
    restart_ = true;
}

void Cpu::stop_at_entry(std::uint32_t linear) {
    resume_linear_ = linear;
    resume_valid_ = true;
    uc_emu_stop(uc_);
}

std::uint64_t Cpu::position_at(std::uint32_t linear) const {
    if (!block_) return executed_;
    return block_base_ + block_->index_of(linear);
}

// The block about to run, counted whole.
inline void Cpu::count_block(Block& b) {
    block_ = &b;
    block_base_ = executed_;
    executed_ += b.count();
    pos_ = executed_;
    // The last one executed, once the block has run; the hooks inside it say which runs
    // now, and moving CS:IP from outside makes it unknown.
    executing_linear_ = b.last();
    executing_valid_ = true;
}

// Most block entries are the block met last at this start, unchanged, in a slice with
// nothing asked of its entries (no stop, no new hooks, no IF watch, no stepping) and room for
// the whole block before the limit and the next soft boundary: only the count moves on. That
// is done here in a few instructions, and everything else in on_block_entry, which does the
// same for this case (a soft boundary at or past the block's end is not passed in it).
void Cpu::on_block(uc_struct* uc, std::uint64_t address, std::uint32_t size, void* self_) {
    auto* self = static_cast<Cpu*>(self_);
    const std::uint32_t start = static_cast<std::uint32_t>(address);
    Block* b = self->blocks_.recent_by_head_and_tail(start, size);
    if (!b) return on_block_entry(uc, start, size, self, nullptr);
    // The rest of a long block's code is compared out of line, which keeps this function
    // free of a stack frame: every way out of it is a jump.
    if (b->size > 16) return on_long_block(uc, start, size, self, b);
    enter_known_block(uc, start, size, self, b);
}

void Cpu::on_long_block(uc_struct* uc, std::uint32_t start, std::uint32_t size, Cpu* self, Block* b) {
    if (!self->blocks_.same_middle(*b)) return on_block_entry(uc, start, size, self, nullptr);
    enter_known_block(uc, start, size, self, b);
}

// `b`: the block met last at this start, found unchanged.
inline void Cpu::enter_known_block(uc_struct* uc, std::uint32_t start, std::uint32_t size, Cpu* self, Block* b) {
    if (self->entry_asks_ == 0 && self->executed_ + b->n <= self->entry_limit_) {
        // Without fast-forward no loop is ever followed, so losing one costs nothing to ask.
        if (!b->pure) {
            self->idle_.lose();
        } else if (self->fast_forward_) {
            if (!self->idle_.following() && b->idle_wait > 0) --b->idle_wait;
            else {
                self->in_site_ = false;
                return self->enter_block(*b, start);   // the idle check
            }
        }
        self->in_site_ = false;
        self->count_block(*b);
        return;
    }
    on_block_entry(uc, start, size, self, b);
}

// `known`: the block met last at this start, found unchanged by on_block, or null.
void Cpu::on_block_entry(uc_struct* uc, std::uint32_t start, std::uint32_t size, Cpu* self, Block* known) {
    self->in_site_ = false;
    if (self->stop_requested_) {
        if (self->retranslated_ && !self->runaway_hit_) {
            // Over the bound on translations (count_engine_translation): a runaway stop.
            self->runaway_hit_ = true;
            self->runaway_at_ = start;
        }
        self->stop_at_entry(start);
        return;
    }
    // The block met last at this start, unchanged, or else the full look-up.
    Block* b = known;
    if (!b) b = self->blocks_.recent(start, size);
    if (!b) b = self->lookup_block(start, size);
    if (self->restart_) {
        // New code hooks: this block runs once it is translated again.
        self->stop_at_entry(start);
        return;
    }
    if (!b) return;   // Unicorn faults it
    if (b->runaway < b->count() && self->runaway_entry(*b, start)) return;
    if (self->stop_on_if_ && self->executed_ < std::min(self->limit_, self->soft_)) {
        std::uint32_t eflags = 0;
        if (uc_reg_read(uc, UC_X86_REG_EFLAGS, &eflags) == UC_ERR_OK && (eflags & FLAG_IF)) {
            // The block before this one set IF (IF changes only at the end of a block): the
            // request is taken here, or after one more instruction when that was STI.
            self->stop_on_if_ = false;
            self->set_limit(self->executing_valid_ && self->inhibits_interrupts(self->executing_linear_)
                                ? self->executed_ + 1
                                : self->executed_);
        }
    }
    self->enter_block(*b, start);
}

// The block found and the entry's own requests done: the idle check, the soft boundaries,
// the limit, and the count.
void Cpu::enter_block(Block& b, std::uint32_t start) {
    if (fast_forward_ && !stepping_) {
        if (!b.pure) idle_.lose();
        else if (!idle_.following() && b.idle_wait > 0) --b.idle_wait;   // the finder's wait, inline
        else if (idle_.check(uc_, b, executed_)) skip(idle_.period(executed_));
    }
    if (soft_ < limit_ && fast_forward_ && !stepping_ && !pass_soft_boundaries(b)) {
        // The slice ends at a boundary before this block.
        stop_at_entry(start);
        return;
    }
    const std::uint32_t n = b.count();
    const std::uint64_t limit = std::min(limit_, soft_);
    // (Stepped, with a hook on every instruction, the hook stops the slice at the limit itself.)
    if (executed_ + n > limit && !(stepping_ && step_hook_ && executed_ < limit)) {
        if (executed_ < limit) {
            // Part of the block fits: the rest of the slice is stepped. Stepped already, the
            // block is still too long: Unicorn put more than one instruction in it (code that
            // stores into its own block does that), and stopping at its entry again would
            // never end. Each instruction is hooked instead.
            if (stepping_ && !step_hook_) {
                set_step_hooks(true);
                step_hooks_for_slice_ = true;
            }
            stepping_ = true;
            restart_ = true;
        }
        stop_at_entry(start);
        return;
    }
    if (stepping_ && (b.kinds[0] & KIND_PUSHF)) pushf_fixup_ = true;
    count_block(b);
}

// Whole iterations of an idle loop are counted, up to the limit; the last partial one runs.
// Soft boundaries on the way are taken without leaving the loop, which cannot notice them.
void Cpu::skip(std::uint64_t period) {
    const HoldIf hold(*this);
    for (;;) {
        const std::uint64_t limit = std::min(limit_, soft_);
        const std::uint64_t whole = (limit - executed_) / period;
        executed_ += whole * period;
        skipped_ += whole * period;
        if (soft_ >= limit_ || !on_soft_boundary) break;
        pos_ = soft_;
        offered_ = soft_;
        const std::uint64_t next = on_soft_boundary(soft_);
        if (next == 0 || stop_requested_) break;
        set_soft(std::max(next, soft_ + 1));
    }
    idle_.skipped_to(executed_);
}

// A soft boundary at the entry of a block, or after quiet instructions at its start, is
// passed here before the block runs: up to the boundary nothing reaches the board, so the
// board sees the same state there as if the slice had ended at it (IF included: the quiet
// instructions leave it alone). A boundary the board wants the slice to end at is left to
// the limit check, which steps to it exactly; the board does the same there again, to no
// effect.
bool Cpu::pass_soft_boundaries(const Block& b) {
    if (!on_soft_boundary) return true;
    const HoldIf hold(*this);
    while (soft_ < limit_ && soft_ >= executed_ && soft_ - executed_ < b.count() && soft_ - executed_ <= b.quiet) {
        const std::uint64_t at = soft_;
        if (at == offered_) return at != executed_;   // the board said no here already
        offered_ = at;
        const std::uint64_t saved = pos_;
        pos_ = at;
        const std::uint64_t next = on_soft_boundary(at);
        pos_ = saved;
        if (next == 0 || stop_requested_) return at != executed_;
        set_soft(std::max(next, at + 1));
    }
    return true;
}

Cpu::IdleInfo Cpu::idle_info(std::uint32_t linear) const {
    IdleInfo info;
    if (linear >= MEMORY_SIZE) return info;
    csh cs = disasm_;
    const std::uint8_t* code = memory_ + linear;
    std::size_t left = std::min<std::size_t>(15, MEMORY_SIZE - linear);
    std::uint64_t addr = linear;
    cs_insn* in = cs_malloc(cs);
    if (cs_disasm_iter(cs, &code, &left, &addr, in)) {
        info.size = in->size;
        info.idle = IdleFinder::instruction_writes(cs, *in, &info.writes);
    }
    cs_free(in, 1);
    return info;
}

// The hook on a port-I/O instruction and the one after it: the exact count at the access,
// and an exact stop after it.
void Cpu::on_code(uc_struct* uc, std::uint64_t address, std::uint32_t, void* self_) {
    auto* self = static_cast<Cpu*>(self_);
    const std::uint32_t linear = static_cast<std::uint32_t>(address);
    const std::uint64_t before = self->position_at(linear);
    if (self->stop_requested_ || before >= std::min(self->limit_, self->soft_)) {
        // This instruction does not run in this slice; it will be counted when it does.
        // Unicorn leaves EIP holding the linear address when stopped here (quirk 3), so the
        // slice's end puts the right offset back.
        self->executed_ = before;
        self->resume_linear_ = linear;
        self->resume_valid_ = true;
        uc_emu_stop(uc);
        return;
    }
    self->pos_ = before + 1;
    self->executing_linear_ = linear;
    self->executing_valid_ = true;
    // A stop asked for during a port access lands right after this instruction.
    self->in_site_ = false;
    if (self->block_) {
        const std::uint32_t i = self->block_->index_of(linear);
        if (i < self->block_->count() && (self->block_->kinds[i] & KIND_CPU) &&
            self->block_->start + self->block_->offsets[i] == linear) {
            try {
                self->on_cpu_site(linear, before);
            } catch (const std::exception& e) {
                self->fail_in_hook(e.what());
            }
            return;
        }
        if (i < self->block_->count() && (self->block_->kinds[i] & KIND_IO)) {
            self->in_site_ = true;
            self->site_next_ = i + 1 < self->block_->count() ? self->block_->start + self->block_->offsets[i + 1]
                                                             : self->block_->start + self->block_->size;
        } else if (i < self->block_->count() && (self->block_->kinds[i] & KIND_IRET) && self->on_iret_ &&
                   self->block_->start + self->block_->offsets[i] == linear) {
            try {
                self->on_iret_(linear);
            } catch (const std::exception& e) {
                self->fail_in_hook(e.what());
            }
        }
    }
}

void Cpu::on_interrupt_return(std::function<void(std::uint32_t)> fn) {
    on_iret_ = std::move(fn);
    if (!on_iret_ || blocks_.marks_irets()) return;
    blocks_.mark_irets();
    forget_blocks();
}

void Cpu::on_breakpoint(uc_struct* uc, std::uint64_t address, std::uint32_t, void* self_) {
    auto* self = static_cast<Cpu*>(self_);
    const std::uint32_t linear = static_cast<std::uint32_t>(address);
    if (!self->breakpoints_.count(linear) || self->stop_requested_) return;
    const std::uint64_t before = self->position_at(linear);
    if (before == 0 && self->ignore_once_valid_ && self->ignore_once_ == linear) return;   // resuming from it
    if (before >= std::min(self->limit_, self->soft_)) return;
    self->executed_ = before;
    self->pos_ = before;
    self->resume_linear_ = linear;
    self->resume_valid_ = true;
    self->at_breakpoint_ = true;
    self->stop_requested_ = true;
    uc_emu_stop(uc);
}

// A breakpoint is a code hook on its address alone; the blocks holding it are translated again.
void Cpu::add_breakpoint(std::uint32_t linear) {
    if (breakpoints_.count(linear)) return;
    uc_hook h;
    check(uc_hook_add(uc_, &h, UC_HOOK_CODE, reinterpret_cast<void*>(&Cpu::on_breakpoint), this, linear, linear),
          "uc_hook_add(UC_HOOK_CODE)");
    breakpoints_[linear] = h;
    uc_ctl_remove_cache(uc_, linear, linear + 1);
}

void Cpu::remove_breakpoint(std::uint32_t linear) {
    auto it = breakpoints_.find(linear);
    if (it == breakpoints_.end()) return;
    uc_hook_del(uc_, it->second);
    breakpoints_.erase(it);
    uc_ctl_remove_cache(uc_, linear, linear + 1);
}

void Cpu::set_step_hooks(bool on) {
    if (on == (step_hook_ != 0)) return;
    if (on) {
        uc_hook h;
        check(uc_hook_add(uc_, &h, UC_HOOK_CODE, reinterpret_cast<void*>(&Cpu::on_code), this, 1, 0),
              "uc_hook_add(UC_HOOK_CODE)");
        step_hook_ = h;
    } else {
        uc_hook_del(uc_, step_hook_);
        step_hook_ = 0;
    }
    // Every block is translated again, with the hook or without it. Not by a TB flush:
    // Unicorn's flush clears its whole code buffer (1 GB, reserved but untouched until then),
    // which makes all of it resident; dropping the blocks of guest memory touches only them.
    uc_ctl_remove_cache(uc_, 0, MEMORY_SIZE);
}

bool Cpu::inhibits_interrupts(std::uint32_t linear) const {
    std::uint8_t code[4];
    if (linear > MEMORY_SIZE - sizeof code) return false;
    read(linear, code, sizeof code);
    std::size_t i = 0;
    // Operand- and address-size and segment prefixes change nothing here.
    while (i < 3 && (code[i] == 0x66 || code[i] == 0x67 || code[i] == 0x26 || code[i] == 0x2E ||
                     code[i] == 0x36 || code[i] == 0x3E || code[i] == 0x64 || code[i] == 0x65))
        ++i;
    if (code[i] == 0xFB || code[i] == 0x17) return true;   // sti, pop ss
    return code[i] == 0x8E && i + 1 < sizeof code && ((code[i + 1] >> 3) & 7) == 2;   // mov ss, r/m16
}

bool Cpu::interrupts_inhibited() const {
    return executing_valid_ && inhibits_interrupts(executing_linear_);
}

void Cpu::stop_when_interrupts_enabled() { stop_on_if_ = true; }

// Nothing may leave a hook by an exception (it would cross Unicorn's C frames): what the
// board could not carry out ends the slice as a fault that names it.
std::uint32_t Cpu::on_in(uc_struct*, std::uint32_t port, int size, void* self_) {
    auto* self = static_cast<Cpu*>(self_);
    try {
        return self->ports_.in(static_cast<std::uint16_t>(port), static_cast<std::uint8_t>(size));
    } catch (const std::exception& e) {
        self->fail_in_hook(e.what());
        return 0xFFFFFFFFu;
    }
}

void Cpu::on_out(uc_struct*, std::uint32_t port, int size, std::uint32_t value, void* self_) {
    auto* self = static_cast<Cpu*>(self_);
    try {
        self->ports_.out(static_cast<std::uint16_t>(port), static_cast<std::uint8_t>(size), value);
    } catch (const std::exception& e) {
        self->fail_in_hook(e.what());
    }
}

void Cpu::on_intr(uc_struct* uc, std::uint32_t intno, void* self_) {
    auto* self = static_cast<Cpu*>(self_);
    self->in_site_ = false;
    self->raising_exception_ = false;
    if (intno == 1 && self->stepping_) {
        // The single-step trap of a stepped stretch. It is the program's too when its own TF
        // was set before the instruction; POPF and IRET may have set or cleared that since.
        const bool program_trap = self->guest_tf_;
        self->guest_tf_ = self->popped_tf(self->guest_tf_);
        self->step_next_ = real_linear(self->cs(), self->ip());
        // A PUSHF stepped just now pushed TF, which the program must not see unless it set TF.
        if (self->pushf_fixup_) {
            self->pushf_fixup_ = false;
            const std::uint32_t top = real_linear(self->reg16(Reg::SS), self->reg16(Reg::SP));
            if (top < MEMORY_SIZE - 1 && !program_trap)
                self->write16(top, static_cast<std::uint16_t>(self->read16(top) & ~FLAG_TF));
        }
        std::uint32_t dr6 = 0xFFFF0FF0u;
        uc_reg_write(uc, UC_X86_REG_DR6, &dr6);
        if (!program_trap) return;
        self->raising_exception_ = true;
        self->dr_[6] |= DR6_BS;
    } else if (intno == 1 && (self->flags() & FLAG_TF)) {
        // The program's own trap flag (an INT 1 instruction has its bytes before IP, which
        // the board looks at).
        self->dr_[6] |= DR6_BS;
    }
    // A software interrupt ends its block; an exception stops the block at the instruction
    // that raised it, which counts as executed.
    if (self->block_) {
        const std::uint32_t at = real_linear(self->cs(), self->ip());
        const std::uint32_t i = self->block_->index_of(at);
        if (i < self->block_->count()) {
            self->executed_ = self->block_base_ + i + 1;
            self->executing_linear_ = self->block_->start + self->block_->offsets[i];
        } else {
            self->executing_linear_ = self->block_->last();
        }
        self->executing_valid_ = true;
        self->pos_ = self->executed_;
    }
    try {
        self->ports_.interrupt(intno);
    } catch (const std::exception& e) {
        self->fail_in_hook(e.what());
    }
    self->in_service_ = false;
    self->raising_exception_ = false;
}

// Code translated before a memory hook has no call of it in its fast path: from the first
// hook on, every store goes through Unicorn's slow path, where the hooks are called.
// Stores let go before it may have written over code unseen: everything is translated again.
void Cpu::check_every_store() {
    if (exboard_unicorn_check_all_stores && exboard_unicorn_check_all_stores(uc_)) {
        retranslate_.push_back({0, MEMORY_SIZE});
        restart_ = true;
    }
}

bool Cpu::on_mem_write(uc_struct* uc, int, std::uint64_t address, int size, std::int64_t, void* watch_) {
    auto* w = static_cast<Watch*>(watch_);
    if (address + static_cast<std::uint64_t>(size) > w->begin && address < w->end) {
        // EIP holds the writing instruction's linear address here.
        Cpu* self = w->cpu;
        if (self->stop_requested_) return true;
        // A stop asked for here lands right after the store while a debugger's watch puts a
        // hook on every instruction; otherwise at the end of the block at the latest (and
        // before any port access in it).
        self->enter_watch(uc);
        try {
            w->fn(static_cast<std::uint32_t>(address), static_cast<unsigned>(size));
        } catch (const std::exception& e) {
            self->fail_in_hook(e.what());
        }
        self->in_watch_ = false;
    }
    return true;
}

void Cpu::watch_writes(std::uint32_t begin, std::uint32_t end,
                       std::function<void(std::uint32_t, unsigned)> fn) {
    check_every_store();
    auto w = std::make_unique<Watch>(Watch{begin, end, std::move(fn), this});
    uc_hook h;
    check(uc_hook_add(uc_, &h, UC_HOOK_MEM_WRITE, reinterpret_cast<void*>(&Cpu::on_mem_write), w.get(),
                      static_cast<std::uint64_t>(begin), static_cast<std::uint64_t>(end) - 1),
          "uc_hook_add(UC_HOOK_MEM_WRITE)");
    watches_.push_back(std::move(w));
}

bool Cpu::on_store(uc_struct*, int, std::uint64_t address, int size, std::int64_t, void* note_) {
    const auto* n = static_cast<const StoreNote*>(note_);
    if (address + static_cast<std::uint64_t>(size) > n->begin && address < n->end)
        n->fn(n->context, static_cast<std::uint32_t>(address), static_cast<unsigned>(size));
    return true;
}

void Cpu::note_stores(std::uint32_t begin, std::uint32_t end, StoreFn fn, void* context) {
    check_every_store();
    auto n = std::make_unique<StoreNote>(StoreNote{begin, end, fn, context});
    uc_hook h;
    // Unicorn bounds a hook by the store's first byte: one that starts up to 3 bytes before
    // the range can still reach into it (on_store checks the overlap).
    const std::uint64_t first = begin >= 3 ? begin - 3 : 0;
    check(uc_hook_add(uc_, &h, UC_HOOK_MEM_WRITE, reinterpret_cast<void*>(&Cpu::on_store), n.get(), first,
                      static_cast<std::uint64_t>(end) - 1),
          "uc_hook_add(UC_HOOK_MEM_WRITE)");
    store_notes_.push_back(std::move(n));
}

void Cpu::stop() {
    if (!running_) return;
    if (!stop_requested_ && in_watch_ && !in_site_ && step_hook_) {
        // Stopped from a memory hook, Unicorn gives the accessing instruction up half done
        // (a CALL's return address written, SP and IP not moved). With a hook on every
        // instruction the stop is taken at the next one's instead, wherever that is.
        stop_requested_ = true;
        return;
    }
    if (!stop_requested_ && (in_site_ || in_watch_)) {
        // The slice ends after the present instruction. Unicorn does not always call the
        // hook of the next one once a stop is asked for, so where it ends is set here.
        executed_ = pos_;
        if (in_site_ || step_hook_) {
            resume_linear_ = site_next_;
            resume_valid_ = true;
        }
    }
    stop_requested_ = true;
    uc_emu_stop(uc_);
}

Cpu::Slice Cpu::run(std::uint64_t limit, std::uint64_t soft) {
    Slice s{0, SliceEnd::Limit, {}};
    if (limit == 0 || soft == 0) return s;
    executed_ = 0;
    pos_ = 0;
    set_limit(limit);
    set_soft(std::min(soft, limit));
    stop_requested_ = false;
    at_breakpoint_ = false;
    runaway_hit_ = false;
    block_ = nullptr;
    idle_.lose();
    offered_ = UINT64_MAX;
    running_ = true;
    pending_ = Pending::None;
    unmapped_known_ = false;
    dr_unhooked_ = false;
    if (poisoned_) {
        running_ = false;
        return Slice{0, SliceEnd::Fault, "invalid opcode"};
    }
    if (dr_trap_) {
        // An interrupt taken between slices hit a data breakpoint with its pushes.
        dr_trap_ = false;
        running_ = false;
        return Slice{0, SliceEnd::Exception, "debug exception (data breakpoint)", 1};
    }
    uc_err err = UC_ERR_OK;
    for (;;) {
        resume_valid_ = false;
        restart_ = false;
        for (const auto& r : retranslate_) uc_ctl_remove_cache(uc_, r.first, r.second);
        retranslate_.clear();
        const std::uint32_t begin = real_linear(cs(), ip());
        if (stepping_) {
            // The program's own TF, kept apart from the CPU's while it steps.
            const std::uint32_t eflags = reg32(Reg::EFLAGS);
            guest_tf_ = (eflags & FLAG_TF) != 0;
            step_next_ = begin;
            set_reg32(Reg::EFLAGS, eflags | FLAG_TF);
        }
        block_ = nullptr;
        // Quirk 1: the translator may abort the process. (`until` means nothing without
        // exits.)
        guest_ran_ = true;
        const bool ran = process_signals::run_catching_aborts([&] { err = uc_emu_start(uc_, begin, 0, 0, 0); });
        if_known_ = false;
        if (!ran) {
            running_ = false;
            poisoned_ = true;
            stepping_ = false;
            return Slice{executed_, SliceEnd::Fault, untranslatable_fault()};
        }
        if (stepping_ && !guest_tf_)
            set_reg32(Reg::EFLAGS, reg32(Reg::EFLAGS) & ~static_cast<std::uint32_t>(FLAG_TF));
        if (resume_valid_ && err == UC_ERR_OK)
            set_reg32(Reg::EIP, unicorn_quirks::offset_in_segment(resume_linear_, cs()));
        if (dr_unhooked_) {
            // Out of the block now: the hooks follow the new DR7, and the slice goes on.
            dr_unhooked_ = false;
            const std::string why = apply_dr7();
            if (!why.empty()) {
                if (pending_ != Pending::Fault) {
                    pending_ = Pending::Fault;
                    pending_what_ = why;
                }
                stop_requested_ = true;
                break;
            }
            if (err == UC_ERR_OK && !stop_requested_ && pending_ == Pending::None &&
                executed_ < std::min(limit_, soft_))
                continue;
        }
        if (pending_ == Pending::Emulate && err == UC_ERR_OK) {
            // A MOV DRn: carried out here, and the slice goes on after it.
            pending_ = Pending::None;
            if (!emulate_debug_register() || stop_requested_ || executed_ >= std::min(limit_, soft_)) break;
            continue;
        }
        if (err != UC_ERR_OK || stop_requested_ || !restart_ || !resume_valid_) break;
    }
    stepping_ = false;
    pushf_fixup_ = false;
    running_ = false;
    if (step_hooks_for_slice_) {
        step_hooks_for_slice_ = false;
        if (access_watches_.empty() && !io_everywhere_) set_step_hooks(false);
    }
    if ((err == UC_ERR_READ_UNMAPPED || err == UC_ERR_WRITE_UNMAPPED) && unmapped_known_ && block_) {
        // Quirk 6: Unicorn leaves EIP at the start of the block.
        std::uint32_t at = 0;
        if (find_accessing_instruction(unmapped_linear_, &at))
            set_reg32(Reg::EIP, unicorn_quirks::offset_in_segment(at, cs()));
    }
    if (err != UC_ERR_OK && block_) {
        // The instruction that faulted ends its block and counts as executed.
        std::uint32_t eip = 0;
        uc_reg_read(uc_, UC_X86_REG_EIP, &eip);
        std::uint32_t i = block_->index_of(real_linear(cs(), static_cast<std::uint16_t>(eip)));
        if (i >= block_->count()) i = block_->index_of(eip);
        if (i >= block_->count()) i = block_->count() - 1;
        executed_ = block_base_ + i + 1;
        executing_linear_ = block_->start + block_->offsets[i];
        executing_valid_ = true;
    }
    s.executed = executed_;
    if (err == UC_ERR_INSN_INVALID && executing_valid_ && executing_linear_ < MEMORY_SIZE - 1 &&
        unicorn_quirks::int6_reported_invalid(read8(executing_linear_), read8(executing_linear_ + 1))) {
        // Quirk 2: a plain INT 6 came back as an invalid instruction. It is a software
        // interrupt like any other: hand it on with IP past the instruction, as the interrupt
        // hook has it.
        set_reg32(Reg::EIP, static_cast<std::uint16_t>(executing_ip() + 2));
        try {
            ports_.interrupt(6);
        } catch (const std::exception& e) {
            fail_in_hook(e.what());
        }
        err = UC_ERR_OK;
        stop_requested_ = true;   // the slice ends here, as after any stop from a hook
    }
    if (pending_ == Pending::Exception || pending_ == Pending::Fault) {
        s.end = pending_ == Pending::Exception ? SliceEnd::Exception : SliceEnd::Fault;
        s.fault = pending_what_;
        if (pending_ == Pending::Exception) s.exception = pending_vector_;
        s.executed = executed_;
    } else if (dr_trap_ && err == UC_ERR_OK) {
        // A data breakpoint: INT 1 once the accessing instruction is done.
        s.end = SliceEnd::Exception;
        s.exception = 1;
        s.fault = "debug exception (data breakpoint)";
    } else if (err == UC_ERR_INSN_INVALID) {
        // Unicorn's own invalid opcode: the program's handler may take it as any other,
        // unless it is a 386 instruction the board does not support.
        const std::uint32_t at = real_linear(cs(), ip());
        const i386_isa::Instruction in =
            at < MEMORY_SIZE ? i386_isa::classify(memory_ + at, std::min<std::uint32_t>(15, MEMORY_SIZE - at))
                             : i386_isa::Instruction{};
        if (in.cls == i386_isa::Class::Unsupported) {
            s.end = SliceEnd::Fault;
            s.fault = std::string("unsupported instruction: ") + in.name;
        } else {
            s.end = SliceEnd::Exception;
            s.exception = 6;
            s.fault = "invalid opcode";
        }
    } else if (err != UC_ERR_OK) {
        s.end = SliceEnd::Fault;
        switch (err) {
            case UC_ERR_INSN_INVALID: s.fault = "invalid opcode"; break;
            case UC_ERR_READ_UNMAPPED: s.fault = "read of unmapped memory"; break;
            case UC_ERR_WRITE_UNMAPPED: s.fault = "write to unmapped memory"; break;
            case UC_ERR_FETCH_UNMAPPED: s.fault = "jump into unmapped memory"; break;
            case UC_ERR_EXCEPTION: s.fault = "unhandled CPU exception"; break;
            default: s.fault = std::string("CPU stopped: ") + uc_strerror(err); break;
        }
    } else if (runaway_hit_) {
        s.end = SliceEnd::Runaway;
    } else if (at_breakpoint_) {
        s.end = SliceEnd::Breakpoint;
    } else if (stop_requested_) {
        s.end = SliceEnd::Stopped;
    } else if (executed_ < std::min(limit, soft_)) {
        // Quirk 5: Unicorn ends emulation by itself only at HLT.
        s.end = SliceEnd::Halted;
    }
    stop_requested_ = false;
    stop_on_if_ = false;
    at_breakpoint_ = false;
    ignore_once_valid_ = false;
    pending_ = Pending::None;
    dr_trap_ = false;
    return s;
}


bool Cpu::on_access(uc_struct* uc, int type, std::uint64_t address, int size, std::int64_t, void* watch_) {
    auto* w = static_cast<AccessWatch*>(watch_);
    if (address + static_cast<std::uint64_t>(size) > w->begin && address < w->end) {
        Cpu* self = w->cpu;
        if (self->stop_requested_) return true;
        self->enter_watch(uc);
        try {
            w->fn(static_cast<std::uint32_t>(address), static_cast<unsigned>(size), type == UC_MEM_WRITE);
        } catch (const std::exception& e) {
            self->fail_in_hook(e.what());
        }
        self->in_watch_ = false;
    }
    return true;
}

// Inside a memory hook EIP holds the accessing instruction's linear address.
void Cpu::enter_watch(uc_struct* uc) {
    std::uint32_t eip = 0;
    uc_reg_read(uc, UC_X86_REG_EIP, &eip);
    executing_linear_ = eip;
    executing_valid_ = true;
    pos_ = position_at(eip) + 1;
    site_next_ = eip;
    if (block_) {
        const std::uint32_t i = block_->index_of(eip);
        if (i < block_->count())
            site_next_ = i + 1 < block_->count() ? block_->start + block_->offsets[i + 1] : block_->start + block_->size;
    }
    in_watch_ = true;
}

int Cpu::add_access_watch(std::uint32_t begin, std::uint32_t end, Access kind, AccessFn fn) {
    if (end <= begin) throw CpuError("an empty memory watch");
    auto w = std::make_unique<AccessWatch>(AccessWatch{begin, end, std::move(fn), {0, 0}, 0, next_access_handle_++, this});
    set_step_hooks(true);
    // An access that starts up to 3 bytes before the range can still overlap it; on_access
    // checks the overlap itself.
    const std::uint64_t first = begin >= 3 ? begin - 3 : 0;
    for (int type : {UC_HOOK_MEM_WRITE, UC_HOOK_MEM_READ}) {
        const bool wanted = type == UC_HOOK_MEM_WRITE ? (static_cast<int>(kind) & static_cast<int>(Access::Write))
                                                      : (static_cast<int>(kind) & static_cast<int>(Access::Read));
        if (!wanted) continue;
        if (type == UC_HOOK_MEM_WRITE) check_every_store();
        uc_hook h;
        check(uc_hook_add(uc_, &h, type, reinterpret_cast<void*>(&Cpu::on_access), w.get(), first,
                          static_cast<std::uint64_t>(end) - 1),
              type == UC_HOOK_MEM_WRITE ? "uc_hook_add(UC_HOOK_MEM_WRITE)" : "uc_hook_add(UC_HOOK_MEM_READ)");
        w->hooks[w->hook_count++] = h;
    }
    const int handle = w->handle;
    access_watches_.push_back(std::move(w));
    return handle;
}

void Cpu::remove_access_watch(int handle) {
    for (auto it = access_watches_.begin(); it != access_watches_.end(); ++it) {
        if ((*it)->handle != handle) continue;
        for (int i = 0; i < (*it)->hook_count; ++i) check(uc_hook_del(uc_, (*it)->hooks[i]), "uc_hook_del");
        access_watches_.erase(it);
        if (access_watches_.empty() && !io_everywhere_) set_step_hooks(false);
        return;
    }
}

// The instruction the translator choked on lies at or after the last one executed, within
// the block being translated: the first FF /3 or FF /5 register form from there on.
std::string Cpu::untranslatable_fault() {
    std::uint32_t from = executed_ ? executing_linear_ : real_linear(cs(), ip());
    std::uint8_t window[256];
    std::size_t n = std::min<std::size_t>(sizeof window, MEMORY_SIZE - std::min(from, MEMORY_SIZE));
    if (n >= 2 && uc_mem_read(uc_, from, window, n) == UC_ERR_OK) {
        if (const auto at = unicorn_quirks::find_untranslatable(window, n)) {
            fault_linear_ = from + static_cast<std::uint32_t>(*at);
            fault_known_ = true;
        }
    }
    return "invalid opcode";
}

std::uint16_t Cpu::reg16(Reg r) const {
    std::uint16_t v = 0;
    check(uc_reg_read(uc_, unicorn_id(r), &v), "uc_reg_read");
    return v;
}
std::uint32_t Cpu::reg32(Reg r) const {
    std::uint32_t v = 0;
    check(uc_reg_read(uc_, unicorn_id(r), &v), "uc_reg_read");
    return v;
}
void Cpu::set_reg16(Reg r, std::uint16_t v) {
    if (r == Reg::FLAGS) if_known_ = false;
    check(uc_reg_write(uc_, unicorn_id(r), &v), "uc_reg_write");
}
void Cpu::set_reg32(Reg r, std::uint32_t v) {
    if (r == Reg::EFLAGS) if_known_ = false;
    check(uc_reg_write(uc_, unicorn_id(r), &v), "uc_reg_write");
}

std::uint16_t Cpu::cs() const { return reg16(Reg::CS); }
std::uint16_t Cpu::ip() const { return reg16(Reg::IP); }
std::uint16_t Cpu::executing_ip() const {
    return unicorn_quirks::offset_in_segment(executing_linear_, cs());   // quirk 3
}
std::uint16_t Cpu::flags() const { return static_cast<std::uint16_t>(reg32(Reg::EFLAGS)); }
void Cpu::set_flags(std::uint16_t value) {
    std::uint32_t e = (reg32(Reg::EFLAGS) & 0xFFFF0000u) | value | 0x0002u;
    set_reg32(Reg::EFLAGS, e);
}
void Cpu::jump(std::uint16_t cs, std::uint16_t ip) {
    executing_valid_ = false;
    set_reg16(Reg::CS, cs);
    set_reg32(Reg::EIP, ip);
}

// The board's memory is ours (mapped into Unicorn from memory_): read as it is. Writes go
// through Unicorn, which drops what it translated from the bytes written.
void Cpu::read(std::uint32_t linear, void* dst, std::size_t size) const {
    if (linear >= MEMORY_SIZE || size > MEMORY_SIZE - linear) throw CpuError("memory read outside the 1 MiB");
    std::memcpy(dst, memory_ + linear, size);
    // A service's read on the program's behalf is part of its run, as a DOS's would be.
    if (dr_data_mask_ && in_service_ && !in_entry_) const_cast<Cpu*>(this)->host_access(linear, size, false);
}
void Cpu::write(std::uint32_t linear, const void* src, std::size_t size) {
    if (linear >= MEMORY_SIZE || size > MEMORY_SIZE - linear) throw CpuError("memory write outside the 1 MiB");
    note_host_write(linear, size);
    check(uc_mem_write(uc_, linear, src, size), "uc_mem_write");
    if (dr_data_mask_ && (in_entry_ || in_service_)) host_access(linear, size, true);
}
std::uint8_t Cpu::read8(std::uint32_t a) const { std::uint8_t v; read(a, &v, 1); return v; }
std::uint16_t Cpu::read16(std::uint32_t a) const {
    std::uint8_t b[2]; read(a, b, 2); return static_cast<std::uint16_t>(b[0] | (b[1] << 8));
}
void Cpu::write8(std::uint32_t a, std::uint8_t v) { write(a, &v, 1); }
void Cpu::write16(std::uint32_t a, std::uint16_t v) {
    std::uint8_t b[2] = {static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8)};
    write(a, b, 2);
}

void Cpu::push16(std::uint16_t value) {
    std::uint16_t sp = static_cast<std::uint16_t>(reg16(Reg::SP) - 2);
    set_reg16(Reg::SP, sp);
    write16(real_linear(reg16(Reg::SS), sp), value);
}
std::uint16_t Cpu::pop16() {
    std::uint16_t sp = reg16(Reg::SP);
    std::uint16_t v = read16(real_linear(reg16(Reg::SS), sp));
    set_reg16(Reg::SP, static_cast<std::uint16_t>(sp + 2));
    return v;
}

// What INT does in real mode: FLAGS, CS and IP pushed, IF and TF cleared, CS:IP from the
// vector. The registers are read and written in one call each (an interrupt a tick, and
// more while a program waits in a service).
void Cpu::enter_interrupt(std::uint8_t vector) {
    std::uint32_t eflags = 0, eip = 0, cs32 = 0, ss = 0, sp32 = 0;   // each as wide as any register
    int get[] = {UC_X86_REG_EFLAGS, UC_X86_REG_EIP, UC_X86_REG_CS, UC_X86_REG_SS, UC_X86_REG_SP};
    void* get_to[] = {&eflags, &eip, &cs32, &ss, &sp32};
    check(uc_reg_read_batch(uc_, get, get_to, 5), "uc_reg_read_batch");
    const std::uint16_t fl = static_cast<std::uint16_t>(eflags), ip = static_cast<std::uint16_t>(eip);
    const std::uint16_t cs = static_cast<std::uint16_t>(cs32), sp = static_cast<std::uint16_t>(sp32);
    // While the CPU steps with TF of its own, the FLAGS pushed carry the program's TF.
    const std::uint16_t pushed = running_ && stepping_
                                     ? static_cast<std::uint16_t>((fl & ~FLAG_TF) | (guest_tf_ ? FLAG_TF : 0))
                                     : fl;
    ss &= 0xFFFF;
    const std::uint32_t stack = segment_base(ss);
    // Nothing is written unless the whole frame lies in the board's memory.
    for (unsigned back = 2; back <= 6; back += 2)
        if (stack + static_cast<std::uint16_t>(sp - back) > MEMORY_SIZE - 2) {
            throw CpuError("interrupt entry: the stack at " + hex_far(static_cast<std::uint16_t>(ss), sp) +
                           " lies past the board's 1 MiB");
        }
    const std::uint8_t frame[6] = {static_cast<std::uint8_t>(ip), static_cast<std::uint8_t>(ip >> 8),
                                   static_cast<std::uint8_t>(cs), static_cast<std::uint8_t>(cs >> 8),
                                   static_cast<std::uint8_t>(pushed), static_cast<std::uint8_t>(pushed >> 8)};
    // The pushes are the entry's own, for the program's data breakpoints; the debug
    // exception's own entry is not looked at again, as it would raise itself for ever.
    struct Entry {
        Entry(bool& f, bool on) : flag(f) { flag = on; }
        ~Entry() { flag = false; }
        bool& flag;
    } entry(in_entry_, vector != 1);
    if (sp >= 6) {
        write(stack + sp - 6u, frame, sizeof frame);
    } else {
        // The stack wraps inside its segment.
        write16(stack + static_cast<std::uint16_t>(sp - 2), pushed);
        write16(stack + static_cast<std::uint16_t>(sp - 4), cs);
        write16(stack + static_cast<std::uint16_t>(sp - 6), ip);
    }
    std::uint16_t new_sp = static_cast<std::uint16_t>(sp - 6);
    std::uint32_t new_eflags = (eflags & 0xFFFF0000u) | (fl & ~(FLAG_IF | FLAG_TF)) | 0x0002u;
    std::uint16_t seg = read16(vector * 4u + 2);
    std::uint32_t off = read16(vector * 4u);
    executing_valid_ = false;
    if_known_ = false;
    guest_tf_ = false;
    int set[] = {UC_X86_REG_SP, UC_X86_REG_EFLAGS, UC_X86_REG_CS, UC_X86_REG_EIP};
    void* const set_from[] = {&new_sp, &new_eflags, &seg, &off};
    check(uc_reg_write_batch(uc_, set, set_from, 4), "uc_reg_write_batch");
}

}  // namespace exboard
