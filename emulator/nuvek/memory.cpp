// Memory blocks (INT 21h 48h, 49h, 4Ah) over the arena of memory control blocks, as DOS keeps
// it: each block is preceded by a 16-byte MCB ('M', or 'Z' for the last; the owner's PSP, 0
// when free; the size in paragraphs). The program's own blocks are in the same chain, so a
// program that writes over an MCB finds the chain broken (error 7), as under DOS.
//
// The chain in memory is the truth; blocks_ is an index of it, kept by the calls themselves
// and checked against memory as nuvek.h says, so that a program with thousands of blocks
// does not have them all read at each call. The results are those of a walk of the chain.

#include <algorithm>

#include "machine/cpu.h"
#include "nuvek/dos_errors.h"
#include "nuvek/nuvek.h"

namespace exboard {

namespace {

struct Mcb {
    std::uint16_t seg;
    char kind;
    std::uint16_t owner;
    std::uint16_t size;
    std::uint16_t next() const { return static_cast<std::uint16_t>(seg + size + 1); }
};

Mcb read_mcb(const Cpu& cpu, std::uint16_t seg) {
    const std::uint32_t at = segment_base(seg);
    return {seg, static_cast<char>(cpu.read8(at)), cpu.read16(at + 1), cpu.read16(at + 3)};
}

void store(Cpu& cpu, const Mcb& m) {
    const std::uint32_t at = segment_base(m.seg);
    cpu.write8(at, static_cast<std::uint8_t>(m.kind));
    cpu.write16(at + 1, m.owner);
    cpu.write16(at + 3, m.size);
}

}  // namespace

// A store that lands on a block's header (its signature, owner or size: the first five bytes
// of the MCB's paragraph) has that block read again at the next call; too many of them, the
// whole noted part.
void Nuvek::header_stored(std::uint32_t linear, std::size_t size) {
    if (!blocks_valid_ || size == 0) return;
    const std::uint32_t last = linear + static_cast<std::uint32_t>(size) - 1;
    for (std::uint32_t p = linear >> 4; p <= (last >> 4) && p < 0x10000; ++p) {
        if (!block_heads_[p]) continue;
        const std::uint32_t from = p << 4, to = from + 5;
        if (linear >= to || last < from) continue;
        if (stored_heads_.size() >= MAX_STORED_HEADS) {
            blocks_valid_ = false;
            return;
        }
        stored_heads_.insert(static_cast<std::uint16_t>(p));
    }
}

void Nuvek::on_store(void* self, std::uint32_t linear, unsigned size) {
    static_cast<Nuvek*>(self)->header_stored(linear, size);
}

void Nuvek::memory_written(std::uint32_t linear, std::size_t size) { header_stored(linear, size); }

void Nuvek::note_stores_from(std::uint16_t seg) {
    const std::uint32_t from = segment_base(seg);
    if (from >= stores_noted_from_) return;   // noted already (a note twice is harmless)
    cpu_.note_stores(from, Cpu::MEMORY_SIZE, &Nuvek::on_store, this);
    stores_noted_from_ = from;
}

void Nuvek::restore(const State& s) {
    static_cast<State&>(*this) = s;
    // The index trusts the notes of stores from blocks_from_ up: those must come.
    if (blocks_noted_) note_stores_from(blocks_from_);
}

void Nuvek::set_free_size(std::uint16_t seg, std::int32_t size) {
    std::size_t i = 0x10000 + static_cast<std::size_t>(seg);
    if (free_sizes_[i] == size) return;
    free_sizes_[i] = size;
    for (i >>= 1; i > 0; i >>= 1) free_sizes_[i] = std::max(free_sizes_[2 * i], free_sizes_[2 * i + 1]);
}

std::int32_t Nuvek::first_fit(std::uint16_t wanted) const {
    if (free_sizes_[1] < wanted) return -1;
    std::size_t i = 1;
    while (i < 0x10000) i = free_sizes_[2 * i] >= wanted ? 2 * i : 2 * i + 1;
    return static_cast<std::int32_t>(i - 0x10000);
}

void Nuvek::note_block(std::uint16_t seg, char kind, std::uint16_t owner, std::uint16_t size) {
    blocks_[seg] = Block{kind, owner, size};
    block_heads_[seg] = true;
    set_free_size(seg, owner == 0 ? size : -1);
    if (owner == 0) join_candidates_.insert(seg);
    else join_candidates_.erase(seg);
}

void Nuvek::drop_block(std::uint16_t seg) {
    blocks_.erase(seg);
    set_free_size(seg, -1);
    join_candidates_.erase(seg);
    block_heads_[seg] = false;
}

void Nuvek::store_block(std::uint16_t seg, char kind, std::uint16_t owner, std::uint16_t size) {
    store(cpu_, Mcb{seg, kind, owner, size});
    note_block(seg, kind, owner, size);
}

// The chain from `seg` to its end, read from memory into blocks_ (which holds nothing from
// there on yet). On a break, *broken is where.
bool Nuvek::read_blocks_from(std::uint16_t seg, std::uint16_t* broken) {
    for (;;) {
        const Mcb m = read_mcb(cpu_, seg);
        if ((m.kind != 'M' && m.kind != 'Z') || static_cast<std::uint32_t>(m.seg) + m.size + 1 > MEMORY_TOP_SEGMENT) {
            *broken = seg;
            return false;
        }
        note_block(m.seg, m.kind, m.owner, m.size);
        if (m.kind == 'Z') return true;
        seg = m.next();
    }
}

// The chain read again from `seg`, a block whose header was stored onto, until it comes back
// to a block known as it is (or ends); the blocks it no longer passes through are forgotten.
bool Nuvek::reread_blocks_from(std::uint16_t seg, std::uint16_t* broken) {
    for (;;) {
        const Mcb m = read_mcb(cpu_, seg);
        if ((m.kind != 'M' && m.kind != 'Z') || static_cast<std::uint32_t>(m.seg) + m.size + 1 > MEMORY_TOP_SEGMENT) {
            *broken = seg;
            return false;
        }
        note_block(m.seg, m.kind, m.owner, m.size);
        const std::uint32_t next = m.kind == 'Z' ? 0x10000u : m.next();
        for (auto it = blocks_.upper_bound(seg); it != blocks_.end() && it->first < next;) {
            const std::uint16_t gone = it->first;
            ++it;
            drop_block(gone);
        }
        if (m.kind == 'Z' || blocks_.count(static_cast<std::uint16_t>(next))) return true;
        seg = static_cast<std::uint16_t>(next);
    }
}

bool Nuvek::sync_blocks(std::uint16_t* broken) {
    std::uint16_t unused = 0;
    if (!broken) broken = &unused;
    auto forget_from = [this](std::uint16_t seg) {
        while (!blocks_.empty()) {
            const auto last = std::prev(blocks_.end());
            if (last->first < seg) break;
            drop_block(last->first);
        }
    };
    if (!blocks_noted_) {
        // A short chain is read whole each time; a long one is noted from its 17th block on.
        forget_from(0);
        const bool whole = read_blocks_from(FIRST_MCB, broken);
        if (whole && blocks_.size() > BLOCKS_BEFORE_NOTES) {
            blocks_from_ = std::next(blocks_.begin(), BLOCKS_WALKED)->first;
            note_stores_from(blocks_from_);
            blocks_noted_ = true;
            blocks_valid_ = true;
            stored_heads_.clear();
            noted_break_ = -1;
        }
        return whole;
    }
    // The blocks below blocks_from_ (a few), read again.
    while (!blocks_.empty() && blocks_.begin()->first < blocks_from_) drop_block(blocks_.begin()->first);
    std::uint16_t seg = FIRST_MCB;
    while (seg < blocks_from_) {
        const Mcb m = read_mcb(cpu_, seg);
        if ((m.kind != 'M' && m.kind != 'Z') || static_cast<std::uint32_t>(m.seg) + m.size + 1 > MEMORY_TOP_SEGMENT) {
            *broken = seg;
            return false;
        }
        note_block(m.seg, m.kind, m.owner, m.size);
        if (m.kind == 'Z') {
            // The chain ends before the noted part: nothing there belongs to it now.
            forget_from(static_cast<std::uint16_t>(m.seg + 1));
            blocks_valid_ = true;
            stored_heads_.clear();
            noted_break_ = -1;
            return true;
        }
        seg = m.next();
    }
    // From blocks_from_ on: as noted, with the blocks stored onto read again, unless the chain
    // now enters that part at another block, or too much was stored.
    const auto known = blocks_.lower_bound(blocks_from_);
    const bool as_noted = blocks_valid_ && known != blocks_.end() && known->first == seg;
    if (as_noted && noted_break_ < 0) {
        while (!stored_heads_.empty()) {
            const std::uint16_t p = *stored_heads_.begin();
            if (p >= blocks_from_ && blocks_.count(p) && !reread_blocks_from(p, broken)) return false;
            stored_heads_.erase(stored_heads_.begin());
        }
        return true;
    }
    if (as_noted && stored_heads_.empty()) {
        // Broken before, nothing stored onto since: the break is read again, and the rest
        // of the chain once it is mended.
        const auto at = static_cast<std::uint16_t>(noted_break_);
        if (!read_blocks_from(at, broken)) return false;
        noted_break_ = -1;
        return true;
    }
    forget_from(blocks_from_);
    stored_heads_.clear();
    blocks_valid_ = true;
    noted_break_ = -1;
    if (read_blocks_from(seg, broken)) return true;
    noted_break_ = *broken;
    return false;
}

// Free blocks next to each other become one, as DOS joins them when it looks for room: each
// run of them, into its first. Every block that became free since is a candidate, so every
// such run has one.
void Nuvek::join_free_blocks() {
    while (!join_candidates_.empty()) {
        std::uint16_t seg = *join_candidates_.begin();
        join_candidates_.erase(join_candidates_.begin());
        auto it = blocks_.find(seg);
        if (it == blocks_.end() || it->second.owner != 0) continue;
        // Back to the first free block of the run.
        while (it != blocks_.begin()) {
            const auto before = std::prev(it);
            const Block& p = before->second;
            if (p.owner != 0 || p.kind == 'Z' || static_cast<std::uint16_t>(before->first + p.size + 1) != it->first) break;
            it = before;
        }
        seg = it->first;
        Block b = it->second;
        bool joined = false;
        for (;;) {
            const auto next = blocks_.find(static_cast<std::uint16_t>(seg + b.size + 1));
            if (b.kind == 'Z' || next == blocks_.end() || next->second.owner != 0) break;
            b.size = static_cast<std::uint16_t>(b.size + next->second.size + 1);
            b.kind = next->second.kind;
            drop_block(next->first);
            joined = true;
        }
        if (joined) store_block(seg, b.kind, b.owner, b.size);
        join_candidates_.erase(seg);
    }
}

// Cuts the block at `seg` to `size` paragraphs; what is left behind it becomes a free block.
void Nuvek::split_block(std::uint16_t seg, std::uint16_t size) {
    const Block b = blocks_.at(seg);
    if (b.size <= size) return;
    store_block(seg, 'M', b.owner, size);
    store_block(static_cast<std::uint16_t>(seg + size + 1), b.kind, 0, static_cast<std::uint16_t>(b.size - size - 1));
}

// 48h: BX paragraphs, first fit. AX = the block's segment; or CF with AX = 8 and BX = the
// largest block there is, or AX = 7 when the chain is broken.
Nuvek::GateResult Nuvek::allocate() {
    const std::uint16_t wanted = cpu_.reg16(Reg::BX);
    if (!sync_blocks()) return fail(dos_error::ARENA_TRASHED);
    join_free_blocks();
    const std::int32_t fit = first_fit(wanted);
    if (fit >= 0) {
        const auto seg = static_cast<std::uint16_t>(fit);
        split_block(seg, wanted);
        const Block& taken = blocks_.at(seg);
        store_block(seg, taken.kind, psp_, taken.size);
        cpu_.set_reg16(Reg::AX, static_cast<std::uint16_t>(seg + 1));
        set_caller_carry(false);
        return GateResult::Done;
    }
    const auto largest = static_cast<std::uint16_t>(std::max<std::int32_t>(free_sizes_[1], 0));
    cpu_.set_reg16(Reg::BX, largest);
    return fail(dos_error::NOT_ENOUGH_MEMORY);
}

// 49h: frees the block at ES. CF with AX = 9 when ES is no block of the chain, 7 when the
// chain is broken.
Nuvek::GateResult Nuvek::free_block() {
    const std::uint16_t seg = static_cast<std::uint16_t>(cpu_.reg16(Reg::ES) - 1);
    std::uint16_t broken = 0;
    const bool whole = sync_blocks(&broken);
    // In a broken chain, only a block before the break can be freed: the rest cannot be found.
    const auto it = blocks_.find(seg);
    if (it == blocks_.end() || (!whole && seg >= broken)) return fail(whole ? dos_error::INVALID_BLOCK : dos_error::ARENA_TRASHED);
    store_block(seg, it->second.kind, 0, it->second.size);
    set_caller_carry(false);
    return GateResult::Done;
}

// 4Ah: the block at ES to BX paragraphs. Growing takes the free blocks behind it; when they
// are not enough the block grows as far as they go and the call fails with AX = 8 and BX =
// the most it can have, as DOS does.
Nuvek::GateResult Nuvek::resize_block() {
    const std::uint16_t seg = static_cast<std::uint16_t>(cpu_.reg16(Reg::ES) - 1);
    const std::uint16_t wanted = cpu_.reg16(Reg::BX);
    if (!sync_blocks()) return fail(dos_error::ARENA_TRASHED);
    join_free_blocks();
    const auto it = blocks_.find(seg);
    if (it == blocks_.end()) return fail(dos_error::INVALID_BLOCK);
    Block m = it->second;
    if (wanted <= m.size) {
        split_block(seg, wanted);
        set_caller_carry(false);
        return GateResult::Done;
    }
    // A free block right behind (free neighbours are joined already) adds its MCB too.
    std::uint32_t most = m.size;
    const auto next = m.kind == 'Z' ? blocks_.end() : blocks_.find(static_cast<std::uint16_t>(seg + m.size + 1));
    if (next != blocks_.end() && next->second.owner == 0) {
        most += next->second.size + 1u;
        const char kind = next->second.kind;
        drop_block(next->first);
        store_block(seg, kind, m.owner, static_cast<std::uint16_t>(most));
    }
    if (wanted <= most) {
        split_block(seg, wanted);
        set_caller_carry(false);
        return GateResult::Done;
    }
    cpu_.set_reg16(Reg::BX, static_cast<std::uint16_t>(most));
    return fail(dos_error::NOT_ENOUGH_MEMORY);
}

}  // namespace exboard
