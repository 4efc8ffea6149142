// Memory blocks (INT 21h 48h, 49h, 4Ah) over the arena of memory control blocks, as DOS keeps
// it: each block is preceded by a 16-byte MCB ('M', or 'Z' for the last; the owner's PSP, 0
// when free; the size in paragraphs). The program's own blocks are in the same chain, so a
// program that writes over an MCB finds the chain broken (error 7), as under DOS.
#include <unicorn/unicorn.h>

#include <vector>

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
    const std::uint32_t at = static_cast<std::uint32_t>(seg) << 4;
    return {seg, static_cast<char>(cpu.read8(at)), cpu.read16(at + 1), cpu.read16(at + 3)};
}

void store(Cpu& cpu, const Mcb& m) {
    const std::uint32_t at = static_cast<std::uint32_t>(m.seg) << 4;
    cpu.write8(at, static_cast<std::uint8_t>(m.kind));
    cpu.write16(at + 1, m.owner);
    cpu.write16(at + 3, m.size);
}

// The whole chain from the first MCB; false when it is broken (a bad signature, a block
// that runs past the top of memory).
bool walk(const Cpu& cpu, std::vector<Mcb>* chain) {
    chain->clear();
    std::uint16_t seg = Nuvek::FIRST_MCB;
    for (;;) {
        const Mcb m = read_mcb(cpu, seg);
        if (m.kind != 'M' && m.kind != 'Z') return false;
        if (static_cast<std::uint32_t>(m.seg) + m.size + 1 > Nuvek::MEMORY_TOP_SEGMENT) return false;
        chain->push_back(m);
        if (m.kind == 'Z') return true;
        seg = m.next();
    }
}

// Free blocks next to each other become one, as DOS joins them when it looks for room.
void join_free(Cpu& cpu, std::vector<Mcb>* chain) {
    std::vector<Mcb> joined;
    for (const Mcb& m : *chain) {
        if (!joined.empty() && joined.back().owner == 0 && m.owner == 0) {
            Mcb& prev = joined.back();
            prev.size = static_cast<std::uint16_t>(prev.size + m.size + 1);
            prev.kind = m.kind;
            store(cpu, prev);
        } else {
            joined.push_back(m);
        }
    }
    *chain = std::move(joined);
}

// Cuts block `m` to `size` paragraphs; what is left behind it becomes a free block.
void split(Cpu& cpu, Mcb m, std::uint16_t size) {
    if (m.size <= size) return;
    Mcb rest{static_cast<std::uint16_t>(m.seg + size + 1), m.kind, 0, static_cast<std::uint16_t>(m.size - size - 1)};
    m.kind = 'M';
    m.size = size;
    store(cpu, m);
    store(cpu, rest);
}

}  // namespace

// 48h: BX paragraphs, first fit. AX = the block's segment; or CF with AX = 8 and BX = the
// largest block there is, or AX = 7 when the chain is broken.
Nuvek::GateResult Nuvek::allocate() {
    const std::uint16_t wanted = cpu_.reg16(UC_X86_REG_BX);
    std::vector<Mcb> chain;
    if (!walk(cpu_, &chain)) return fail(dos_error::ARENA_TRASHED);
    join_free(cpu_, &chain);
    std::uint16_t largest = 0;
    for (const Mcb& m : chain) {
        if (m.owner != 0) continue;
        if (m.size >= wanted) {
            split(cpu_, m, wanted);
            Mcb taken = read_mcb(cpu_, m.seg);
            taken.owner = psp_;
            store(cpu_, taken);
            cpu_.set_reg16(UC_X86_REG_AX, static_cast<std::uint16_t>(m.seg + 1));
            set_caller_carry(false);
            return GateResult::Done;
        }
        if (m.size > largest) largest = m.size;
    }
    cpu_.set_reg16(UC_X86_REG_BX, largest);
    return fail(dos_error::NOT_ENOUGH_MEMORY);
}

// 49h: frees the block at ES. CF with AX = 9 when ES is no block of the chain, 7 when the
// chain is broken.
Nuvek::GateResult Nuvek::free_block() {
    const std::uint16_t seg = static_cast<std::uint16_t>(cpu_.reg16(UC_X86_REG_ES) - 1);
    std::vector<Mcb> chain;
    const bool whole = walk(cpu_, &chain);
    for (Mcb m : chain) {
        if (m.seg != seg) continue;
        m.owner = 0;
        store(cpu_, m);
        set_caller_carry(false);
        return GateResult::Done;
    }
    return fail(whole ? dos_error::INVALID_BLOCK : dos_error::ARENA_TRASHED);
}

// 4Ah: the block at ES to BX paragraphs. Growing takes the free blocks behind it; when they
// are not enough the block grows as far as they go and the call fails with AX = 8 and BX =
// the most it can have, as DOS does.
Nuvek::GateResult Nuvek::resize_block() {
    const std::uint16_t seg = static_cast<std::uint16_t>(cpu_.reg16(UC_X86_REG_ES) - 1);
    const std::uint16_t wanted = cpu_.reg16(UC_X86_REG_BX);
    std::vector<Mcb> chain;
    if (!walk(cpu_, &chain)) return fail(dos_error::ARENA_TRASHED);
    join_free(cpu_, &chain);
    for (std::size_t i = 0; i < chain.size(); ++i) {
        Mcb m = chain[i];
        if (m.seg != seg) continue;
        if (wanted <= m.size) {
            split(cpu_, m, wanted);
            set_caller_carry(false);
            return GateResult::Done;
        }
        // A free block right behind (free neighbours are joined already) adds its MCB too.
        std::uint32_t most = m.size;
        if (i + 1 < chain.size() && chain[i + 1].owner == 0) {
            most += chain[i + 1].size + 1u;
            m.size = static_cast<std::uint16_t>(most);
            m.kind = chain[i + 1].kind;
            store(cpu_, m);
        }
        if (wanted <= most) {
            split(cpu_, m, wanted);
            set_caller_carry(false);
            return GateResult::Done;
        }
        cpu_.set_reg16(UC_X86_REG_BX, static_cast<std::uint16_t>(most));
        return fail(dos_error::NOT_ENOUGH_MEMORY);
    }
    return fail(dos_error::INVALID_BLOCK);
}

}  // namespace exboard
