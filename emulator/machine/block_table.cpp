/*
 * Turns a stretch of guest memory into a decoded block and keeps it keyed by start and size. A
 * look-up in find() tries the recent_ slot first, then the map, and compares the stored bytes with
 * memory before it hands the block out; a difference, or a new block, leads to a fresh copy of the
 * bytes, new compare words and a decode. The map owns the blocks while recent_ holds bare pointers
 * into it, so forget_all() has to reset both together.
 */
#include "machine/block_table.h"

#include <capstone/capstone.h>

#include <algorithm>
#include <iterator>

#include "machine/i386_isa.h"
#include "machine/idle_finder.h"

namespace exboard {

void BlockTable::decode(Block& b) {
    csh cs = disasm_;
    b.offsets.clear();
    b.kinds.clear();
    b.pure = true;
    b.quiet = 0;
    b.writes = 0;
    const std::uint8_t* code = b.bytes.data();
    std::size_t left = b.bytes.size();
    std::uint64_t addr = b.start;
    cs_insn* in = cs_malloc(cs);
    while (left > 0) {
        // Taken before cs_disasm_iter, which moves code, left and addr past the instruction; the
        // classification below needs the old position too.
        const std::uint16_t off = static_cast<std::uint16_t>(addr - b.start);
        // What a 386 does with it, where Unicorn's newer model would not do the same.
        const std::uint8_t isa_kind =
            i386_isa::needs_cpu(i386_isa::classify(code, left).cls) ? Block::KIND_CPU : 0;
        if (!cs_disasm_iter(cs, &code, &left, &addr, in)) {
            // Bytes the disassembler does not know: Unicorn ends a block at an instruction it
            // cannot run, so they are one (faulting) instruction.
            b.offsets.push_back(off);
            b.kinds.push_back(isa_kind);
            b.pure = false;
            break;
        }
        b.offsets.push_back(off);
        std::uint8_t kind = isa_kind;
        switch (in->id) {
            case X86_INS_IN: case X86_INS_OUT: case X86_INS_INSB: case X86_INS_INSW: case X86_INS_INSD:
            case X86_INS_OUTSB: case X86_INS_OUTSW: case X86_INS_OUTSD:
                kind |= Block::KIND_IO;
                break;
            case X86_INS_PUSHF: case X86_INS_PUSHFD:
                kind |= Block::KIND_PUSHF;
                break;
            case X86_INS_IRET: case X86_INS_IRETD:
                if (irets_) kind |= Block::KIND_IRET;
                break;
            default: break;
        }
        b.kinds.push_back(kind);
        // The quiet start: up to the first instruction an idle loop may not hold.
        std::uint16_t writes = 0;
        // Once pure is false it stays so, and quiet and writes stop growing: if the third of four
        // instructions fails here, quiet is 2 and writes covers the first two.
        if (b.pure && !isa_kind && IdleFinder::instruction_writes(disasm_, *in, &writes)) {
            b.writes = static_cast<std::uint16_t>(b.writes | writes);
            b.quiet = static_cast<std::uint32_t>(b.offsets.size());
        } else {
            b.pure = false;
        }
    }
    cs_free(in, 1);
    if (b.offsets.empty()) {
        b.offsets.push_back(0);
        b.kinds.push_back(0);
        b.pure = false;
    }
    b.n = static_cast<std::uint32_t>(b.offsets.size());
    b.last_linear = b.start + b.offsets.back();
}

Block* BlockTable::find(std::uint32_t start, std::uint32_t size, Block*& running, bool* fresh, bool* rewritten) {
    *fresh = *rewritten = false;
    // Subtracting from memory_size_ rather than adding start and size keeps the test from
    // wrapping.
    if (size == 0 || start >= memory_size_ || size > memory_size_ - start) return nullptr;
    Block* b = recent_[recent_index(start)];
    if (b->start != start || b->size != size) {
        const std::uint64_t k = key(start, size);
        auto found = blocks_.find(k);
        if (found == blocks_.end()) {
            if (blocks_.size() >= MAX_KEPT) {
                forget_all(running);
                ++forgotten_;
            }
            found = blocks_.emplace(k, std::make_unique<Block>()).first;
        }
        b = found->second.get();
        // True for a block just made, and for two pairs that share a key: start 0, size 0x10005
        // and start 1, size 5 both give 0x10005. Clearing the bytes forces a decode, and leaves
        // rewritten false.
        if (b->size != size || b->start != start) {
            b->start = start;
            b->size = size;
            b->bytes.clear();
        }
    }
    // The code may have been written since it was decoded: Unicorn translates it again,
    // and the count is decoded again.
    if (b->bytes.size() != size || !same_code(b->bytes.data(), memory_ + start, size)) {
        *rewritten = !b->bytes.empty();
        *fresh = true;
        b->bytes.assign(memory_ + start, memory_ + start + size);
        keep_head_and_tail(*b);
        decode(*b);
        ++decoded_;
    }
    return b;
}

bool BlockTable::same_middle(const Block& b) const {
    // Needs a size above 16, as recent() checks: the unsigned subtraction would wrap below that.
    return same_code(b.bytes.data() + 8, memory_ + b.start + 8, b.size - 16);
}

void BlockTable::keep_head_and_tail(Block& b) {
    const std::uint32_t n = static_cast<std::uint32_t>(b.bytes.size());
    const std::uint8_t* code = b.bytes.data();
    b.tail = b.head = 0;
    if (n >= 8) {
        std::memcpy(&b.tail, code + n - 8, 8);
        b.tail_mask = ~std::uint64_t{0};
        std::memcpy(&b.head, code, 8);
    } else {
        // The word read from 8 - n bytes before the block: the block is its top n bytes.
        std::memcpy(reinterpret_cast<std::uint8_t*>(&b.tail) + (8 - n), code, n);
        // For n = 3 the code fills bytes 5 to 7 of the word and the mask is ~0 << 40. An empty
        // block would shift by 64, which is undefined; find() turns size 0 away.
        b.tail_mask = ~std::uint64_t{0} << (8 * (8 - n));
    }
}

void BlockTable::forget_all(Block*& running) {
    forgotten_pages_.assign((memory_size_ / 4096 + 63) / 64, 0);
    for (const auto& entry : blocks_) {
        const Block& b = *entry.second;
        if (b.size == 0 || b.start >= memory_size_) continue;
        // A block may straddle pages: start 0xFFE, size 4 ends at 0x1001 and marks pages 0 and 1.
        const std::uint32_t last = std::min(memory_size_ - 1, b.start + b.size - 1);
        for (std::uint32_t page = b.start / 4096; page <= last / 4096; ++page)
            forgotten_pages_[page / 64] |= std::uint64_t{1} << (page % 64);
    }
    std::unique_ptr<Block> kept;
    if (running) {
        auto it = blocks_.find(key(running->start, running->size));
        // The pointer is compared as well as the key, since another block may sit under the same
        // key. Moving it out before the clear keeps its address valid.
        if (it != blocks_.end() && it->second.get() == running) kept = std::move(it->second);
        else running = nullptr;
    }
    blocks_.clear();
    // Even the kept block leaves recent_, so its next look-up goes through the map.
    std::fill(std::begin(recent_), std::end(recent_), &none_);
    if (kept) blocks_.emplace(key(kept->start, kept->size), std::move(kept));
}

}  // namespace exboard
