#include "machine/idle_finder.h"

#include <capstone/capstone.h>
#include <unicorn/unicorn.h>

namespace exboard {

namespace {

// The registers an idle check compares, in this order; a mask of them has bit i for regs[i].
const int IDLE_REGS[IdleFinder::REGISTERS] = {UC_X86_REG_EAX, UC_X86_REG_EBX, UC_X86_REG_ECX, UC_X86_REG_EDX,
                                            UC_X86_REG_ESI, UC_X86_REG_EDI, UC_X86_REG_EBP, UC_X86_REG_ESP,
                                            UC_X86_REG_EFLAGS, UC_X86_REG_CS, UC_X86_REG_DS, UC_X86_REG_ES,
                                            UC_X86_REG_SS, UC_X86_REG_FS, UC_X86_REG_GS};

// Where a register capstone names is in IDLE_REGS (any of its parts), -2 for IP, -1 for any
// other.
int idle_register(unsigned reg) {
    switch (reg) {
        case X86_REG_AL: case X86_REG_AH: case X86_REG_AX: case X86_REG_EAX: return 0;
        case X86_REG_BL: case X86_REG_BH: case X86_REG_BX: case X86_REG_EBX: return 1;
        case X86_REG_CL: case X86_REG_CH: case X86_REG_CX: case X86_REG_ECX: return 2;
        case X86_REG_DL: case X86_REG_DH: case X86_REG_DX: case X86_REG_EDX: return 3;
        case X86_REG_SIL: case X86_REG_SI: case X86_REG_ESI: return 4;
        case X86_REG_DIL: case X86_REG_DI: case X86_REG_EDI: return 5;
        case X86_REG_BPL: case X86_REG_BP: case X86_REG_EBP: return 6;
        case X86_REG_SPL: case X86_REG_SP: case X86_REG_ESP: return 7;
        case X86_REG_EFLAGS: return 8;
        case X86_REG_CS: return 9;
        case X86_REG_DS: return 10;
        case X86_REG_ES: return 11;
        case X86_REG_SS: return 12;
        case X86_REG_FS: return 13;
        case X86_REG_GS: return 14;
        case X86_REG_IP: case X86_REG_EIP: return -2;
        default: return -1;
    }
}

bool idle_instruction(const cs_insn& in);

// An instruction an idle loop may contain, and the registers it writes (mask of IDLE_REGS),
// or false.
bool idle_writes(csh cs, const cs_insn& in, std::uint16_t* writes) {
    if (!idle_instruction(in)) return false;
    cs_regs read, written;
    std::uint8_t n_read = 0, n_written = 0;
    if (cs_regs_access(cs, &in, read, &n_read, written, &n_written) != CS_ERR_OK) return false;
    std::uint16_t mask = 0;
    for (std::uint8_t i = 0; i < n_written; ++i) {
        const int r = idle_register(written[i]);
        if (r == -1) return false;
        if (r >= 0) mask = static_cast<std::uint16_t>(mask | (1u << r));
    }
    *writes = mask;
    return true;
}

// Instructions an idle loop may be made of: they write no memory, touch no port and no
// segment register, and do the same thing every time given the same registers and memory.
bool idle_instruction(const cs_insn& in) {
    switch (in.id) {
        case X86_INS_MOV: case X86_INS_MOVZX: case X86_INS_MOVSX: case X86_INS_CMP: case X86_INS_TEST:
        case X86_INS_AND: case X86_INS_OR: case X86_INS_XOR: case X86_INS_ADD: case X86_INS_ADC:
        case X86_INS_SUB: case X86_INS_SBB: case X86_INS_INC: case X86_INS_DEC: case X86_INS_NEG:
        case X86_INS_NOT: case X86_INS_SHL: case X86_INS_SHR: case X86_INS_SAR: case X86_INS_ROL:
        case X86_INS_ROR: case X86_INS_LEA: case X86_INS_NOP: case X86_INS_XCHG: case X86_INS_CBW:
        case X86_INS_CWD: case X86_INS_CWDE: case X86_INS_CDQ: case X86_INS_CLC: case X86_INS_STC:
        case X86_INS_CMC: case X86_INS_BT: case X86_INS_LAHF: case X86_INS_SAHF:
        case X86_INS_JAE: case X86_INS_JA: case X86_INS_JBE: case X86_INS_JB: case X86_INS_JCXZ:
        case X86_INS_JECXZ: case X86_INS_JE: case X86_INS_JGE: case X86_INS_JG: case X86_INS_JLE:
        case X86_INS_JL: case X86_INS_JNE: case X86_INS_JNO: case X86_INS_JNP: case X86_INS_JNS:
        case X86_INS_JO: case X86_INS_JP: case X86_INS_JS: case X86_INS_JMP: case X86_INS_LOOP:
        case X86_INS_LOOPE: case X86_INS_LOOPNE:
            break;
        default:
            return false;
    }
    const cs_x86& x = in.detail->x86;
    for (int i = 0; i < x.op_count; ++i) {
        const cs_x86_op& op = x.operands[i];
        if (op.type == X86_OP_MEM && (op.access & CS_AC_WRITE)) return false;
        if (op.type == X86_OP_REG && (op.reg == X86_REG_CS || op.reg == X86_REG_DS || op.reg == X86_REG_ES ||
                                      op.reg == X86_REG_SS || op.reg == X86_REG_FS || op.reg == X86_REG_GS))
            return false;
    }
    // A far jump changes CS; a jump through memory is left out too.
    if (in.id == X86_INS_JMP && (in.bytes[0] == 0xEA || in.bytes[0] == 0xFF)) return false;
    return true;
}

}  // namespace

bool IdleFinder::instruction_writes(std::size_t disasm, const cs_insn& in, std::uint16_t* writes) {
    return idle_writes(disasm, in, writes);
}

// An idle loop: the block that starts it is back with the same registers, and every block
// run since then was pure. Pure blocks write only the registers their decoding names, so
// only those are read: from the first time round the loop's start comes back, which gives
// their values (the rest cannot have changed since the loop began); each time after that,
// the same registers the same again is an idle loop.
bool IdleFinder::check(uc_struct* uc, Block& b, std::uint64_t executed) {
    if (anchor_valid_ && anchor_start_ == b.start && executed - anchor_count_ <= MAX_PERIOD &&
        executed > anchor_count_) {
        const std::uint16_t mask = loop_writes_;
        std::uint32_t now[REGISTERS];
        if (!read_registers(uc, mask, now)) return anchor_valid_ = false;
        bool same = anchor_known_ && (mask & ~anchor_mask_) == 0;
        for (unsigned i = 0; same && i < REGISTERS; ++i)
            if ((mask >> i & 1u) && now[i] != anchor_regs_[i]) same = false;
        if (same) {
            b.idle_misses = 0;
            return true;
        }
        // Not (yet) idle: it is looked at again from here. A loop that changes its registers
        // every time round (a count, a pointer) is looked at less and less often.
        const bool first = !anchor_known_;
        for (unsigned i = 0; i < REGISTERS; ++i)
            if (mask >> i & 1u) anchor_regs_[i] = now[i];
        anchor_mask_ = mask;
        anchor_known_ = true;
        anchor_count_ = executed;
        loop_writes_ = b.writes;
        if (first) return false;
        if (b.idle_misses < 14) ++b.idle_misses;
        if (b.idle_misses > 3) {
            b.idle_wait = 1u << (b.idle_misses - 3);
            anchor_valid_ = false;
        }
        return false;
    }
    if (anchor_valid_ && executed - anchor_count_ <= MAX_PERIOD) {   // inside the loop
        loop_writes_ = static_cast<std::uint16_t>(loop_writes_ | b.writes);
        return false;
    }
    if (b.idle_wait > 0) {
        --b.idle_wait;
        anchor_valid_ = false;
        return false;
    }
    anchor_valid_ = true;
    anchor_known_ = false;
    anchor_start_ = b.start;
    anchor_count_ = executed;
    loop_writes_ = b.writes;
    return false;
}

bool IdleFinder::read_registers(uc_struct* uc, std::uint16_t mask, std::uint32_t* out) {
    int ids[REGISTERS];
    void* ptrs[REGISTERS];
    int n = 0;
    for (unsigned i = 0; i < REGISTERS; ++i) {
        if (!(mask >> i & 1u)) continue;
        out[i] = 0;
        ids[n] = IDLE_REGS[i];
        ptrs[n] = &out[i];
        ++n;
    }
    return n == 0 || uc_reg_read_batch(uc, ids, ptrs, n) == UC_ERR_OK;
}

}  // namespace exboard
