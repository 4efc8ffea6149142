// The blocks Unicorn translates, as the CPU counts them: each block's instructions decoded
// once (where each one starts, what kind it is, how much of the block an idle loop may hold)
// and kept until its bytes change. The table is bounded: past MAX_KEPT blocks every block but
// the running one is forgotten (and decoded again when it next runs), so code that never
// repeats (a run through zeroed memory) costs no memory.
#pragma once
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <memory>
#include <unordered_map>
#include <vector>

namespace exboard {

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "a block's code is compared as little-endian words");

// One translated block as Unicorn runs it: where its instructions start and what they are.
struct Block {
    // What an instruction is to the CPU's hooks. KIND_CPU: the CPU looks at it before
    // Unicorn runs it (i386_isa.h), from a site hook. KIND_IRET: an IRET, marked only once
    // someone asked to be told of them (BlockTable::mark_irets).
    static constexpr std::uint8_t KIND_IO = 1, KIND_PUSHF = 2, KIND_CPU = 8, KIND_IRET = 16;

    std::uint32_t start = 0, size = 0;
    std::vector<std::uint8_t> bytes;      // the code it was decoded from
    // The same code as BlockTable::recent compares it, without reading `bytes`: the eight
    // bytes that end where the block does, as one word (`tail`; for a block shorter than
    // eight, the bytes before it are masked off), and for a longer block its first eight
    // (`head`, overlapping the tail up to 16 bytes). Only a block longer than 16 has more.
    std::uint64_t tail = 0, tail_mask = 0, head = 0;
    std::vector<std::uint16_t> offsets;   // of each instruction, from start
    std::vector<std::uint8_t> kinds;      // KIND_* of each instruction
    bool pure = false;                    // may be part of an idle loop
    // Leading instructions that nothing outside the CPU can notice running: a soft
    // boundary after one of them is passed without stopping there.
    std::uint32_t quiet = 0;
    std::uint16_t writes = 0;             // registers its pure start writes (IdleFinder's order)
    // The idle finder's: how often the loop from here changed its registers, and how many
    // entries go by before it is looked at again.
    std::uint32_t idle_misses = 0, idle_wait = 0;
    // The first of the instructions at its end that are unwritten code (Cpu::guard_runaway),
    // or count() when none are.
    std::uint32_t runaway = 0;
    // Both kept by the decoding, as every block entry asks for them.
    std::uint32_t n = 0, last_linear = 0;
    std::uint32_t count() const { return n; }
    std::uint32_t last() const { return last_linear; }
    // Instructions of the block before the one at `linear`, or count() past its end. Inline:
    // the hook of every port instruction asks it.
    std::uint32_t index_of(std::uint32_t linear) const {
        const std::uint32_t off = linear - start;
        for (std::uint32_t i = 0; i < offsets.size(); ++i)
            if (offsets[i] >= off) return i;
        return count();
    }
};

class BlockTable {
public:
    static constexpr std::size_t MAX_KEPT = 4096;

    BlockTable() {
        none_.start = UINT32_MAX;
        std::fill(std::begin(recent_), std::end(recent_), &none_);
    }
    // `memory` (of `memory_size` bytes) is what blocks are decoded from, with capstone's
    // handle `disasm` (16-bit x86, details on). Called once, before the first look-up.
    void attach(const std::uint8_t* memory, std::uint32_t memory_size, std::size_t disasm) {
        memory_ = memory;
        memory_size_ = memory_size;
        disasm_ = disasm;
    }
    BlockTable(const BlockTable&) = delete;
    BlockTable& operator=(const BlockTable&) = delete;

    // The block met last at `start`, when it is still that block and its code is unchanged;
    // otherwise null. Every block entry asks this first, so it is kept to a few instructions.
    Block* recent(std::uint32_t start, std::uint32_t size) const {
        Block* b = recent_by_head_and_tail(start, size);
        return b && (b->size <= 16 || same_middle(*b)) ? b : nullptr;
    }
    // recent() in two parts, for the block hook, which keeps the second out of its way: the
    // block met last at `start` whose first and last bytes are unchanged, or null; and for a
    // block longer than 16 bytes, whether the bytes between are too.
    [[gnu::always_inline]] Block* recent_by_head_and_tail(std::uint32_t start, std::uint32_t size) const {
        Block* b = recent_[recent_index(start)];   // none_ where there is none: never null
        if (b->start != start || b->size != size || !same_head_and_tail(*b, memory_ + start)) return nullptr;
        return b;
    }
    [[gnu::noinline]] bool same_middle(const Block& b) const;
    // The block at `start`, decoded afresh when it is new or its code changed since (then
    // *fresh is set, and *rewritten when it had been decoded before); null when it does not
    // lie in memory. A full table forgets its blocks first (forget_all).
    Block* find(std::uint32_t start, std::uint32_t size, Block*& running, bool* fresh, bool* rewritten);
    // The block recent() gives for `start` from now on: `b`, or none (every entry then takes
    // find()).
    // A block that starts in memory's first eight bytes is never recent (its tail word would
    // begin before memory).
    void set_recent(std::uint32_t start, Block* b) {
        recent_[recent_index(start)] = b && b->start >= 8 ? b : &none_;
    }
    // Every block is forgotten but `running` (the hooks of the instruction running now still
    // look at it), which is set to null when it was not one of the table's.
    void forget_all(Block*& running);
    // From now on IRETs are decoded as KIND_IRET sites (the blocks decoded so far are not:
    // forget them).
    void mark_irets() { irets_ = true; }
    bool marks_irets() const { return irets_; }
    // How many times find() found the table full and forgot its blocks.
    std::uint64_t times_forgotten() const { return forgotten_; }
    // The 4 KiB pages the blocks forgotten last lay in, a bit each (the running one's
    // included).
    const std::vector<std::uint64_t>& forgotten_pages() const { return forgotten_pages_; }

    // Blocks decoded since the table was made, and those kept now.
    std::uint64_t decoded() const { return decoded_; }
    std::size_t kept() const { return blocks_.size(); }

    // Whether a block's code is still what it was decoded from. Called at every block entry,
    // for blocks of a few bytes mostly: a few word compares inline (the first and the last
    // word of the block, overlapping), where a call to memcmp took half the time of a loop of
    // register instructions.
    static bool same_code(const std::uint8_t* a, const std::uint8_t* b, std::size_t n) {
        if (n >= 8) {
            for (std::size_t i = 0; i + 8 < n; i += 8)
                if (load64(a + i) != load64(b + i)) return false;
            return load64(a + n - 8) == load64(b + n - 8);
        }
        if (n >= 4) return load32(a) == load32(b) && load32(a + n - 4) == load32(b + n - 4);
        for (std::size_t i = 0; i < n; ++i)
            if (a[i] != b[i]) return false;
        return true;
    }

private:
    // Whether the first and the last bytes at `code` are still those `b` was decoded from.
    // One word for a block of up to eight bytes, two up to 16, whatever its length: no branch
    // on it. The tail word of a short block reads bytes before it, which the mask drops: the
    // bytes after it, a loop's variables often, are not read (a load that overlapped a store
    // just made would wait for it).
    [[gnu::always_inline]] static bool same_head_and_tail(const Block& b, const std::uint8_t* code) {
        const std::uint32_t n = b.size;
        if ((load64(code + n - 8) ^ b.tail) & b.tail_mask) return false;
        return n <= 8 || load64(code) == b.head;
    }
    // Sets b.tail, b.tail_mask and b.head from b.bytes.
    static void keep_head_and_tail(Block& b);
    static std::uint64_t load64(const std::uint8_t* p) { std::uint64_t v; std::memcpy(&v, p, 8); return v; }
    static std::uint32_t load32(const std::uint8_t* p) { std::uint32_t v; std::memcpy(&v, p, 4); return v; }
    static std::uint64_t key(std::uint32_t start, std::uint32_t size) {
        return (static_cast<std::uint64_t>(start) << 16) ^ size;
    }
    void decode(Block& b);

    const std::uint8_t* memory_ = nullptr;
    std::uint32_t memory_size_ = 0;
    std::size_t disasm_ = 0;
    std::unordered_map<std::uint64_t, std::unique_ptr<Block>> blocks_;
    std::uint64_t decoded_ = 0;
    std::uint64_t forgotten_ = 0;
    std::vector<std::uint64_t> forgotten_pages_;
    bool irets_ = false;
    // The blocks met lately, by where they start (a loop of a few blocks finds each here).
    static constexpr unsigned RECENT_BITS = 9;
    static unsigned recent_index(std::uint32_t start) { return (start * 2654435761u) >> (32 - RECENT_BITS); }
    Block* recent_[1u << RECENT_BITS];
    Block none_;   // starts nowhere: what recent_ holds where it holds no block
};

}  // namespace exboard
