// The CPU's events as a 386 has them, where Unicorn's newer model does otherwise: instructions
// it lacks, the debug registers and their breakpoints, the control-register writes that would
// leave real mode, and the exact instruction of an access past the board's memory.
#include <capstone/capstone.h>
#include <unicorn/unicorn.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <optional>

#include "machine/cpu.h"
#include "machine/i386_isa.h"
#include "machine/unicorn_quirks.h"
#include "machine/hex.h"

namespace exboard {

namespace {

// The register capstone names (the ones an operand can use), or none.
std::optional<Reg> board_register(unsigned reg) {
    switch (reg) {
        case X86_REG_AX: return Reg::AX; case X86_REG_BX: return Reg::BX;
        case X86_REG_CX: return Reg::CX; case X86_REG_DX: return Reg::DX;
        case X86_REG_SI: return Reg::SI; case X86_REG_DI: return Reg::DI;
        case X86_REG_BP: return Reg::BP; case X86_REG_SP: return Reg::SP;
        case X86_REG_EAX: return Reg::EAX; case X86_REG_EBX: return Reg::EBX;
        case X86_REG_ECX: return Reg::ECX; case X86_REG_EDX: return Reg::EDX;
        case X86_REG_ESI: return Reg::ESI; case X86_REG_EDI: return Reg::EDI;
        case X86_REG_EBP: return Reg::EBP; case X86_REG_ESP: return Reg::ESP;
        case X86_REG_CS: return Reg::CS; case X86_REG_DS: return Reg::DS;
        case X86_REG_ES: return Reg::ES; case X86_REG_SS: return Reg::SS;
        case X86_REG_FS: return Reg::FS; case X86_REG_GS: return Reg::GS;
        default: return std::nullopt;
    }
}

}  // namespace

// Unicorn's translator aborts the process on FF /3 and FF /5 with a register operand (quirk 1),
// invalid opcodes on the 386. Before each translation they are hidden from it: the first one
// the translation can reach, found instruction by instruction from where it starts to the
// first that ends a block, reads as UD2 (0F 0B, as long) until the translation is done. The
// block's entry then finds the real bytes, and the CPU raises the 386's invalid opcode before
// the instruction runs (on_cpu_site), to the program's handler or as a fault.
void Cpu::guard_translation(void* self_, std::uint64_t pc, bool before) {
    auto* self = static_cast<Cpu*>(self_);
    std::uint8_t* const m = self->memory_;
    for (const auto& h : self->hidden_) std::memcpy(m + h.first, &h.second, 2);
    self->hidden_.clear();
    if (!before) return self->count_engine_translation(pc);
    if (pc >= MEMORY_SIZE) return;
    const std::uint32_t start = static_cast<std::uint32_t>(pc);
    // A translation spans at most a page and the instruction across its end. Most code holds
    // no FF with such a ModRM at all within that reach: nothing more to do.
    const std::uint32_t end = std::min<std::uint32_t>(MEMORY_SIZE, start + 4096 + 15);
    bool any = false;
    for (const std::uint8_t* p = m + start; !any && p + 1 < m + end;) {
        p = static_cast<const std::uint8_t*>(std::memchr(p, 0xFF, static_cast<std::size_t>(m + end - 1 - p)));
        if (!p) break;
        any = unicorn_quirks::aborts_translator(p, 2);
        ++p;
    }
    if (!any) return;
    cs_insn* insn = cs_malloc(self->disasm_);
    if (!insn) return;
    std::uint32_t at = start;
    for (int i = 0; i < 512 && at < end; ++i) {
        const std::size_t n = std::min<std::size_t>(15, MEMORY_SIZE - at);
        const std::uint32_t op = at + i386_isa::classify(m + at, n).prefixes;
        if (op + 1 < MEMORY_SIZE && unicorn_quirks::aborts_translator(m + op, 2)) {
            std::uint16_t bytes;
            std::memcpy(&bytes, m + op, 2);
            self->hidden_.push_back({op, bytes});
            m[op] = 0x0F;
            m[op + 1] = 0x0B;
            break;   // the translation ends at it
        }
        const std::uint8_t* code = m + at;
        std::size_t size = n;
        std::uint64_t address = at;
        if (!cs_disasm_iter(self->disasm_, &code, &size, &address, insn)) break;
        at += insn->size;
        bool ends = false;
        for (unsigned g = 0; insn->detail && g < insn->detail->groups_count; ++g) {
            const unsigned group = insn->detail->groups[g];
            ends = ends || group == CS_GRP_JUMP || group == CS_GRP_CALL || group == CS_GRP_RET ||
                   group == CS_GRP_INT || group == CS_GRP_IRET;
        }
        if (ends) break;
    }
    cs_free(insn, 1);
}

void Cpu::end_before(std::uint32_t linear, std::uint64_t before, Pending then, bool counted) {
    executed_ = before + (counted ? 1 : 0);
    pos_ = executed_;
    executing_linear_ = linear;
    executing_valid_ = true;
    resume_linear_ = linear;
    resume_valid_ = true;
    pending_ = then;
    pending_linear_ = linear;
    // An instruction the CPU carries out goes on in the same slice; the others end it.
    if (then != Pending::Emulate) stop_requested_ = true;
    uc_emu_stop(uc_);
}

// From the site hook of an instruction decode() marked KIND_CPU, before it runs.
void Cpu::on_cpu_site(std::uint32_t linear, std::uint64_t before) {
    const std::size_t n = std::min<std::size_t>(15, MEMORY_SIZE - linear);
    const i386_isa::Instruction in = i386_isa::classify(memory_ + linear, n);
    switch (in.cls) {
        case i386_isa::Class::Native:
            return;
        case i386_isa::Class::Invalid:
            pending_vector_ = 6;
            pending_what_ = "invalid opcode";
            return end_before(linear, before, Pending::Exception, true);
        case i386_isa::Class::NoCoprocessor:
            pending_vector_ = 7;
            pending_what_ = "coprocessor not available (the board has no x87)";
            return end_before(linear, before, Pending::Exception, true);
        case i386_isa::Class::Icebp:
            // INT 1 as a trap: the program's handler returns past it.
            pending_vector_ = 1;
            pending_what_ = "debug exception (ICEBP)";
            end_before(linear, before, Pending::Exception, true);
            resume_linear_ = linear + in.prefixes + 1;
            return;
        case i386_isa::Class::DebugRegister:
            return end_before(linear, before, Pending::Emulate);
        case i386_isa::Class::ControlWrite: {
            std::string why;
            if (control_write_allowed(linear, in.lmsw, in.gpr, &why)) return;
            pending_what_ = why;
            return end_before(linear, before, Pending::Fault, true);
        }
        case i386_isa::Class::Unsupported:
            pending_what_ = std::string("unsupported instruction: ") + in.name;
            return end_before(linear, before, Pending::Fault, true);
    }
}

// Where a memory operand lies (linear), with the registers as they are now.
std::uint32_t Cpu::operand_linear(const cs_x86_op& op) const {
    const x86_op_mem& m = op.mem;
    auto is32 = [](unsigned r) {
        return r == X86_REG_EAX || r == X86_REG_EBX || r == X86_REG_ECX || r == X86_REG_EDX ||
               r == X86_REG_ESI || r == X86_REG_EDI || r == X86_REG_EBP || r == X86_REG_ESP;
    };
    // 16-bit addressing wraps in its segment; with 32-bit registers the offset is 32 bits.
    const bool wide = is32(m.base) || is32(m.index);
    const std::uint32_t mask = wide ? 0xFFFFFFFFu : 0xFFFFu;
    std::uint32_t ea = static_cast<std::uint32_t>(m.disp);
    if (const auto base = board_register(m.base)) ea += reg32(*base) & mask;
    if (const auto index = board_register(m.index))
        ea += (reg32(*index) & mask) * static_cast<std::uint32_t>(m.scale);
    ea &= mask;
    Reg seg = Reg::DS;
    if (const auto over = board_register(m.segment)) seg = *over;
    else if (m.base == X86_REG_BP || m.base == X86_REG_EBP || m.base == X86_REG_ESP) seg = Reg::SS;
    return segment_base(reg16(seg)) + ea;
}

// The instruction of the running block that made an access at `address` past the board's
// memory: the first whose memory operand, or stack, covers it with the registers as the
// fault left them (those of the faulting instruction, as everything before it has run).
bool Cpu::find_accessing_instruction(std::uint32_t address, std::uint32_t* linear) const {
    if (!block_) return false;
    csh cs = disasm_;
    cs_insn* insn = cs_malloc(cs);
    bool found = false;
    const std::uint32_t stack = real_linear(reg16(Reg::SS), reg16(Reg::SP));
    for (std::uint32_t i = 0; i < block_->count() && !found; ++i) {
        const std::uint32_t at = block_->start + block_->offsets[i];
        const std::uint8_t* code = block_->bytes.data() + block_->offsets[i];
        std::size_t left = block_->bytes.size() - block_->offsets[i];
        std::uint64_t addr = at;
        if (!cs_disasm_iter(cs, &code, &left, &addr, insn)) break;
        const cs_x86& x = insn->detail->x86;
        for (int k = 0; k < x.op_count && !found; ++k) {
            if (x.operands[k].type != X86_OP_MEM) continue;
            const std::uint32_t lin = operand_linear(x.operands[k]);
            const std::uint32_t size = std::max<std::uint32_t>(x.operands[k].size, 1);
            found = address >= lin && address < lin + size;
        }
        if (!found) {
            // Pushes and pops: the stack, near SS:SP.
            cs_regs read, written;
            std::uint8_t n_read = 0, n_written = 0;
            if (cs_regs_access(cs, insn, read, &n_read, written, &n_written) == CS_ERR_OK)
                for (std::uint8_t k = 0; k < n_written && !found; ++k)
                    if (written[k] == X86_REG_SP || written[k] == X86_REG_ESP)
                        found = address + 16 >= stack && address < stack + 16;
        }
        if (found) *linear = at;
    }
    cs_free(insn, 1);
    return found;
}

bool Cpu::control_write_allowed(std::uint32_t linear, bool lmsw, unsigned gpr, std::string* why) {
    std::uint32_t value = 0;
    if (!lmsw) {
        value = reg32(gpr32(gpr));
        if (value & 0x80000001u) {
            *why = std::string("protected mode is not supported by the board: mov cr0 sets ") +
                   ((value & 1u) ? "PE" : "PG") + " (" + hex(value, 8) + "h)";
            return false;
        }
        return true;
    }
    // LMSW r/m16: its operand, through capstone's view of it.
    csh cs = disasm_;
    const std::uint8_t* code = memory_ + linear;
    std::size_t left = std::min<std::size_t>(15, MEMORY_SIZE - linear);
    std::uint64_t addr = linear;
    cs_insn* insn = cs_malloc(cs);
    bool known = false;
    if (cs_disasm_iter(cs, &code, &left, &addr, insn) && insn->detail->x86.op_count >= 1) {
        const cs_x86_op& op = insn->detail->x86.operands[0];
        if (const auto r = op.type == X86_OP_REG ? board_register(op.reg) : std::nullopt) {
            value = reg16(*r);
            known = true;
        } else if (op.type == X86_OP_MEM) {
            const std::uint32_t at = operand_linear(op);
            if (at < MEMORY_SIZE - 1) {
                value = read16(at);
                known = true;
            }
        }
    }
    cs_free(insn, 1);
    // An operand that cannot be read faults when Unicorn runs it.
    if (known && (value & 1u)) {
        *why = "protected mode is not supported by the board: lmsw sets PE (" + hex(value, 4) + "h)";
        return false;
    }
    return true;
}

// The MOV to or from a debug register at CS:IP, stopped before it by its site hook.
bool Cpu::emulate_debug_register() {
    const std::uint32_t linear = pending_linear_;
    const i386_isa::Instruction in =
        i386_isa::classify(memory_ + linear, std::min<std::size_t>(15, MEMORY_SIZE - linear));
    executing_linear_ = linear;
    executing_valid_ = true;
    if (dr_[7] & DR7_GD) {
        // General detect: the access faults before it is made, and GD is cleared so that the
        // handler can reach the registers.
        dr_[7] &= ~DR7_GD;
        dr_[6] |= DR6_BD;
        pending_ = Pending::Exception;
        pending_vector_ = 1;
        pending_what_ = "debug exception (general detect: DR7.GD set)";
        executed_ += 1;
        stop_requested_ = true;
        return false;
    }
    const Reg gpr = gpr32(in.gpr);
    const unsigned n = dr_index(in.dr);
    if (in.to_dr) {
        dr_[n] = reg32(gpr);
        if (n <= 3 || n == 7) {
            const std::string why = apply_dr7();
            if (!why.empty()) {
                pending_ = Pending::Fault;
                pending_what_ = why;
                executed_ += 1;
                stop_requested_ = true;
                return false;
            }
        }
    } else {
        set_reg32(gpr, dr_[n]);
    }
    set_reg32(Reg::EIP,
              static_cast<std::uint16_t>(unicorn_quirks::offset_in_segment(linear, cs()) + in.prefixes + 3));
    executed_ += 1;
    pos_ = executed_;
    if (stepping_ ? guest_tf_ : (flags() & FLAG_TF) != 0) {
        // The program's trap flag: INT 1 after it, as after any other instruction.
        dr_[6] |= DR6_BS;
        pending_ = Pending::Exception;
        pending_vector_ = 1;
        pending_what_ = "debug exception (trap flag)";
        stop_requested_ = true;
        return false;
    }
    return true;
}

// DR7's enabled breakpoints as hooks: an execute breakpoint is a code hook on its address, a
// data breakpoint an access watch over its bytes. Returns why one cannot be made, or "".
std::string Cpu::apply_dr7() {
    // What the hooks depend on: the enable, R/W and length bits, and the enabled addresses.
    // A program that writes the same again (a loop setting DR7) changes no hook.
    std::uint32_t wanted[5] = {dr_[7] & 0xFFFF00FFu, 0, 0, 0, 0};
    for (unsigned i = 0; i < 4; ++i)
        if ((dr_[7] >> (2 * i)) & 3u) wanted[1 + i] = dr_[i];
    if (dr_applied_valid_ && std::equal(wanted, wanted + 5, dr_applied_)) return "";
    dr_applied_valid_ = false;
    // New hooks have Unicorn translate the program's code again (all of it, for a data
    // breakpoint's access watch): that counts against the bound on translations, or a loop
    // that turns a breakpoint on and off would fill Unicorn's code buffer unseen.
    retranslated_by_program();
    for (std::size_t h : dr_hooks_) uc_hook_del(uc_, h);
    dr_hooks_.clear();
    for (unsigned i = 0; i < 4; ++i)
        if (dr_exec_mask_ >> i & 1u) uc_ctl_remove_cache(uc_, dr_exec_[i], dr_exec_[i] + 1);
    dr_exec_mask_ = 0;
    dr_data_mask_ = 0;
    for (int w : dr_watches_) remove_access_watch(w);
    dr_watches_.clear();
    const std::uint32_t dr7 = dr_[7];
    for (unsigned i = 0; i < 4; ++i) {
        if (!((dr7 >> (2 * i)) & 3u)) continue;   // neither L nor G
        const unsigned rw = (dr7 >> (16 + 4 * i)) & 3u, len = (dr7 >> (18 + 4 * i)) & 3u;
        const std::string which = "breakpoint " + std::to_string(i) + " (DR7 " + hex(dr7, 8) + "h)";
        if (rw == 2)
            return "unsupported debug register use: " + which +
                   " is an I/O breakpoint (R/W 10b), which a 386 does not have (it needs CR4.DE)";
        if (len == 2) return "unsupported debug register use: " + which + " has length 10b, undefined on a 386";
        if (rw == 0 && len != 0)
            return "unsupported debug register use: " + which +
                   " is an execute breakpoint with a length other than 00b, undefined on a 386";
        if (rw == 0) {
            const std::uint32_t at = dr_[i];
            dr_exec_[i] = at;
            dr_exec_mask_ = static_cast<std::uint8_t>(dr_exec_mask_ | (1u << i));
            if (at >= MEMORY_SIZE) continue;   // nothing runs there
            uc_hook h;
            check(uc_hook_add(uc_, &h, UC_HOOK_CODE, reinterpret_cast<void*>(&Cpu::on_dr_breakpoint), this, at, at),
                  "uc_hook_add(UC_HOOK_CODE)");
            dr_hooks_.push_back(h);
            uc_ctl_remove_cache(uc_, at, at + 1);
            continue;
        }
        // A data breakpoint covers its aligned bytes: the 386 ignores the address's low bits.
        const std::uint32_t size = len + 1;
        const std::uint32_t at = dr_[i] & ~(size - 1);
        if (at >= MEMORY_SIZE) continue;
        const unsigned bit = i;
        dr_data_[i] = DataBreakpoint{at, std::min(at + size, MEMORY_SIZE), rw == 3};
        dr_data_mask_ = static_cast<std::uint8_t>(dr_data_mask_ | (1u << i));
        dr_watches_.push_back(add_access_watch(at, std::min(at + size, MEMORY_SIZE),
                                               rw == 1 ? Access::Write : Access::Both,
                                               [this, bit](std::uint32_t, unsigned, bool) {
                                                   dr_[6] |= 1u << bit;
                                                   dr_trap_ = true;
                                                   stop();
                                               }));
    }
    std::copy(wanted, wanted + 5, dr_applied_);
    dr_applied_valid_ = true;
    return "";
}

// An access the board makes on the program's behalf (see in_entry_).
void Cpu::host_access(std::uint32_t linear, std::size_t size, bool write) {
    std::uint32_t hit = 0;
    for (unsigned i = 0; i < 4; ++i) {
        if (!(dr_data_mask_ >> i & 1u) || (!write && !dr_data_[i].reads)) continue;
        if (linear < dr_data_[i].end && linear + size > dr_data_[i].begin) hit |= 1u << i;
    }
    if (!hit) return;
    unsigned first = 0;
    while (!(hit >> first & 1u)) ++first;
    if (in_entry_) {
        // The interrupt's pushes are the entry's own accesses: INT 1 comes before the
        // handler's first instruction.
        dr_[6] |= hit;
        dr_trap_ = true;
        if (running_) stop();
        return;
    }
    char b[200];
    std::snprintf(b, sizeof b,
                  "unsupported debug register use: breakpoint %u (DR7 %08Xh) on %05Xh was %s by a NUVEK "
                  "service, which the board runs outside the CPU, so it cannot trap inside it",
                  first, dr_[7], linear, write ? "written" : "read");
    fail_in_hook(b);
}

void Cpu::reset_debug_registers() {
    const std::uint32_t power_on[8] = {0, 0, 0, 0, 0, 0, 0xFFFF0FF0u, 0x00000400u};
    std::copy(power_on, power_on + 8, dr_);
    apply_dr7();
}

void Cpu::on_unhooked_debug_register(void* self_, unsigned reg, std::uint32_t value) {
    auto* self = static_cast<Cpu*>(self_);
    const unsigned n = dr_index(reg);
    self->dr_[n] = value;
    if (n > 3 && n != 7) return;
    self->dr_unhooked_ = true;
    uc_emu_stop(self->uc_);
}

void Cpu::on_dr_breakpoint(uc_struct*, std::uint64_t address, std::uint32_t, void* self_) {
    auto* self = static_cast<Cpu*>(self_);
    const std::uint32_t linear = static_cast<std::uint32_t>(address);
    if (self->stop_requested_) return;
    const std::uint64_t before = self->position_at(linear);
    if (before >= std::min(self->limit_, self->soft_)) return;   // runs in a later slice
    std::uint32_t hit = 0;
    for (unsigned i = 0; i < 4; ++i)
        if ((self->dr_exec_mask_ >> i & 1u) && self->dr_exec_[i] == linear) hit |= 1u << i;
    if (!hit) return;
    self->dr_[6] |= hit;
    self->pending_vector_ = 1;
    unsigned first = 0;
    while (!(hit >> first & 1u)) ++first;
    self->pending_what_ = "debug exception (execute breakpoint " + std::to_string(first) + ")";
    // A fault: the handler returns to the instruction, so it must turn the breakpoint off
    // first (a real-mode IRET cannot set RF).
    // It counts as an instruction, so that a breakpoint on the handler's own first
    // instruction still lets virtual time go on.
    self->end_before(linear, before, Pending::Exception, true);
}

bool Cpu::on_unmapped(uc_struct*, int, std::uint64_t address, int, std::int64_t, void* self_) {
    // EIP holds the start of the block here (quirk 6): the address is kept, and the
    // instruction found from it once the slice has ended.
    auto* self = static_cast<Cpu*>(self_);
    self->unmapped_linear_ = static_cast<std::uint32_t>(address);
    self->unmapped_known_ = true;
    return false;   // Unicorn reports the access as unmapped
}

bool Cpu::popped_tf(bool tf) const {
    std::uint8_t code[4] = {};
    if (step_next_ > MEMORY_SIZE - sizeof code) return tf;
    read(step_next_, code, sizeof code);
    std::size_t i = 0;
    bool wide = false;
    while (i < 3 && (code[i] == 0x66 || code[i] == 0x67 || code[i] == 0x26 || code[i] == 0x2E ||
                     code[i] == 0x36 || code[i] == 0x3E || code[i] == 0x64 || code[i] == 0x65)) {
        wide = wide || code[i] == 0x66;
        ++i;
    }
    if (code[i] != 0x9D && code[i] != 0xCF) return tf;
    // The flags image is the last thing either popped: just below SS:SP now.
    const std::uint16_t sp = static_cast<std::uint16_t>(reg16(Reg::SP) - (wide ? 4 : 2));
    const std::uint32_t at = real_linear(reg16(Reg::SS), sp);
    if (at >= MEMORY_SIZE - 1) return tf;
    return (read16(at) & FLAG_TF) != 0;
}

void Cpu::fail_in_hook(const std::string& why) {
    if (pending_ == Pending::Fault) return;
    pending_ = Pending::Fault;
    pending_what_ = why;
    pending_linear_ = executing_linear_;
    if (executing_valid_) {
        resume_linear_ = executing_linear_;
        resume_valid_ = true;
    }
    stop_requested_ = true;
    if (running_) uc_emu_stop(uc_);
}

}  // namespace exboard
