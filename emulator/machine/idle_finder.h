// The idle-loop finder behind fast-forward. A loop of pure blocks (block_table.h: they store
// nothing, do no port I/O, and write only the registers their decoding names) that comes back
// to its first block with those registers the same as last time round cannot change anything
// until something outside it does: the CPU may count whole iterations of it without running
// them. Only the registers the loop's blocks write are read, once a time round; a loop that
// changes them every time (a count, a pointer) is looked at less and less often.
#pragma once
#include <cstddef>
#include <cstdint>

#include "machine/block_table.h"

struct uc_struct;
struct cs_insn;

namespace exboard {

class IdleFinder {
public:
    // The registers compared, as bits of a mask in this order: EAX, EBX, ECX, EDX, ESI, EDI,
    // EBP, ESP, EFLAGS, CS, DS, ES, SS, FS, GS.
    static constexpr unsigned REGISTERS = 15;
    // The longest loop looked for, in instructions.
    static constexpr std::uint64_t MAX_PERIOD = 64;

    // Whether a loop is being followed; lose() ends it (a block that is not pure ran, or a
    // new slice began).
    bool following() const { return anchor_valid_; }
    void lose() { anchor_valid_ = false; }
    // At the entry of pure block `b`, `executed` instructions into the slice: true when the
    // loop that started at `b` is back with the same registers (read from `uc`), an idle loop
    // of period().
    bool check(uc_struct* uc, Block& b, std::uint64_t executed);
    std::uint64_t period(std::uint64_t executed) const { return executed - anchor_count_; }
    // Iterations were counted without being run, up to `executed`: the loop goes on from there.
    void skipped_to(std::uint64_t executed) { anchor_count_ = executed; }

    // Whether an idle loop may hold the instruction `in` (decoded by capstone's `disasm`, with
    // details), and the registers it writes (as the mask above).
    static bool instruction_writes(std::size_t disasm, const cs_insn& in, std::uint16_t* writes);

private:
    static bool read_registers(uc_struct* uc, std::uint16_t mask, std::uint32_t* out);

    // The loop's first block, and the count when last seen.
    bool anchor_valid_ = false;
    std::uint32_t anchor_start_ = 0;
    std::uint64_t anchor_count_ = 0;
    // The loop's registers when last seen (those of anchor_mask_, once anchor_known_), and
    // those the blocks run since then write.
    std::uint32_t anchor_regs_[REGISTERS] = {};
    std::uint16_t anchor_mask_ = 0, loop_writes_ = 0;
    bool anchor_known_ = false;
};

}  // namespace exboard
