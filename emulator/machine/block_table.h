// The blocks Unicorn translates, as the CPU counts them: each block's instructions decoded
// once (where each one starts, what kind it is, how much of the block an idle loop may hold)
// and kept until its bytes change. The table is bounded: past MAX_KEPT blocks every block but
// the running one is forgotten (and decoded again when it next runs), so code that never
// repeats (a run through zeroed memory) costs no memory.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <unordered_map>
#include <vector>

namespace exboard {

// One translated block as Unicorn runs it: where its instructions start and what they are.
struct Block {
    // What an instruction is to the CPU's hooks. KIND_CPU: the CPU looks at it before
    // Unicorn runs it (i386_isa.h), from a site hook. KIND_IRET: an IRET, marked only once
    // someone asked to be told of them (BlockTable::mark_irets).
    static constexpr std::uint8_t KIND_IO = 1, KIND_PUSHF = 2, KIND_CPU = 8, KIND_IRET = 16;

    std::uint32_t start = 0, size = 0;
    std::vector<std::uint8_t> bytes;      // the code it was decoded from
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

    BlockTable() = default;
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
        Block* b = recent_[recent_index(start)];
        if (!b || b->start != start || b->size != size || !same_code(b->bytes.data(), memory_ + start, size))
            return nullptr;
        return b;
    }
    // The block at `start`, decoded afresh when it is new or its code changed since (then
    // *fresh is set, and *rewritten when it had been decoded before); null when it does not
    // lie in memory. A full table forgets its blocks first (forget_all).
    Block* find(std::uint32_t start, std::uint32_t size, Block*& running, bool* fresh, bool* rewritten);
    // The block recent() gives for `start` from now on: `b`, or none (every entry then takes
    // find()).
    void set_recent(std::uint32_t start, Block* b) { recent_[recent_index(start)] = b; }
    // Every block is forgotten but `running` (the hooks of the instruction running now still
    // look at it), which is set to null when it was not one of the table's.
    void forget_all(Block*& running);
    // From now on IRETs are decoded as KIND_IRET sites (the blocks decoded so far are not:
    // forget them).
    void mark_irets() { irets_ = true; }
    bool marks_irets() const { return irets_; }
    // How many times find() found the table full and forgot its blocks.
    std::uint64_t times_forgotten() const { return forgotten_; }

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
    bool irets_ = false;
    // The blocks met lately, by where they start (a loop of a few blocks finds each here).
    static constexpr unsigned RECENT_BITS = 9;
    static unsigned recent_index(std::uint32_t start) { return (start * 2654435761u) >> (32 - RECENT_BITS); }
    Block* recent_[1u << RECENT_BITS] = {};
};

}  // namespace exboard
