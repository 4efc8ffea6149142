// The CPU's guard against runaway programs, and the bound on its table of decoded blocks.
//
// A program that forgets its exit call runs on into its data and then into memory nobody
// wrote, where zero bytes decode as `add [bx+si], al`: on a real board it wanders until
// something faults or the power goes. Here the run stops with a name before the first such
// instruction. "Nobody wrote" is decided when a block is decoded (rare): the bytes of each
// instruction at the block's end are compared with a copy of memory taken when the program
// was loaded. An instruction outside the loaded code whose bytes are unchanged since then is
// code the program never wrote. A byte written with the value it already had counts as not
// written; code a program copies or builds differs from what was there, and keeps running.
#include <sys/mman.h>

#include <algorithm>
#include <cstring>

#include "machine/cpu.h"
#include "machine/unicorn_stores.h"

namespace exboard {

void Cpu::note_host_write(std::uint32_t linear, std::size_t size) {
    // Only read before the program first runs (guard_runaway copies all of memory after).
    if (size == 0 || guest_ran_) return;
    for (std::uint32_t page = linear / 4096; page <= (linear + size - 1) / 4096; ++page)
        host_written_[page / 64] |= std::uint64_t{1} << (page % 64);
}

void Cpu::guard_runaway(std::vector<LinearRange> code) {
    // The copy is taken at every load of a board, so it is kept cheap: before the program
    // first runs, memory is zero but where the host wrote it (the vector table, NUVEK, the
    // program and its PSP), and only those pages are copied into a mapping that reads zero
    // elsewhere. After a run, anything may have been written: all of it is copied.
    if (!loaded_) {
        void* m = mmap(nullptr, MEMORY_SIZE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (m == MAP_FAILED) throw CpuError("no memory for the runaway guard");
        loaded_ = static_cast<std::uint8_t*>(m);
    }
    if (guest_ran_) {
        std::memcpy(loaded_, memory_, MEMORY_SIZE);
    } else {
        for (std::uint32_t page = 0; page < MEMORY_SIZE / 4096; ++page)
            if (host_written_[page / 64] & (std::uint64_t{1} << (page % 64)))
                std::memcpy(loaded_ + page * 4096, memory_ + page * 4096, 4096);
    }
    for (auto& r : code) {
        r.first = std::min(r.first, MEMORY_SIZE);
        r.second = std::min(std::max(r.first, r.second), MEMORY_SIZE);
    }
    loaded_code_ = std::move(code);
    runaway_guarded_ = true;
    ++guards_;
    translated_ = 0;
    start_engine_count(0);
    std::fill(translated_starts_.begin(), translated_starts_.end(), 0);
    free_starts_.clear();
    retranslated_ = false;
    translated_keys_.clear();
    // What was decoded before was judged against the memory before.
    forget_blocks();
}

bool Cpu::unwritten(std::uint32_t from, std::uint32_t to) const {
    for (const LinearRange& r : loaded_code_)
        if (from < r.second && to > r.first) return false;
    return std::memcmp(memory_ + from, loaded_ + from, to - from) == 0;
}

std::uint32_t Cpu::runaway_from(const Block& b) const {
    if (!runaway_guarded_) return b.count();
    // Only a run of such instructions up to the block's end: one unwritten instruction among
    // written ones (a copied routine's `add [bx+si], al` on zeroes) is the program's own code.
    std::uint32_t i = b.count();
    while (i > 0) {
        const std::uint32_t from = b.start + b.offsets[i - 1];
        const std::uint32_t to = i < b.count() ? b.start + b.offsets[i] : b.start + b.size;
        if (to <= from || !unwritten(from, to)) break;
        --i;
    }
    return i;
}

bool Cpu::count_translation(const Block& b, bool rewritten) {
    if (!runaway_guarded_) return false;
    // The engine measures its own translations (count_engine_translation).
    if (exboard_unicorn_code_used) return retranslated_;
    // A block decoded again only because the table forgot it was not translated again.
    const std::uint64_t key = (static_cast<std::uint64_t>(b.start) << 16) ^ b.size;
    if (rewritten || translated_keys_.insert(key).second) translated_ += b.count() * BYTES_PER_INSTRUCTION;
    if (translated_ > MAX_TRANSLATED_BYTES) retranslated_ = true;
    return retranslated_;
}

void Cpu::start_engine_count(std::uint64_t translated) {
    const std::uint64_t used = exboard_unicorn_code_used ? exboard_unicorn_code_used(uc_) : 0;
    code_used_base_ = used - translated;   // modulo 2^64: a state from another engine counts on
    code_used_last_ = used;
    last_translation_free_ = false;
}

void Cpu::count_engine_translation(std::uint64_t pc) {
    if (!runaway_guarded_ || !exboard_unicorn_code_used) return;
    // The engine's measure grew by the translation before this one.
    const std::uint64_t used = exboard_unicorn_code_used(uc_);
    if (last_translation_free_) code_used_base_ += used - code_used_last_;
    code_used_last_ = used;
    last_translation_free_ = false;
    if (pc < MEMORY_SIZE) {
        const std::uint64_t bit = std::uint64_t{1} << (pc % 64);
        if (translated_starts_.empty()) translated_starts_.assign(MEMORY_SIZE / 64, 0);
        if (!free_starts_.empty() && (free_starts_[pc / 64] & bit)) {
            // Code the program had translated before its state was put back: this once, the
            // translation is the putting back's, not the program's.
            free_starts_[pc / 64] &= ~bit;
            last_translation_free_ = true;
        }
        translated_starts_[pc / 64] |= bit;
    }
    translated_ = used - code_used_base_;
    if (translated_ > MAX_TRANSLATED_BYTES && !retranslated_) {
        retranslated_ = true;
        stop_requested_ = true;   // the next entry, of the block just translated, takes the full path
    }
}

void Cpu::retranslated_by_program() {
    if (!runaway_guarded_) return;
    // Every block decoded from here on is counted as translated afresh, as Unicorn's are.
    translated_keys_.clear();
    forget_blocks();
}

bool Cpu::runaway_entry(const Block& b, std::uint32_t start) {
    if (b.runaway == 0) {
        // The block starts with unwritten code: the slice ends before it.
        runaway_hit_ = true;
        runaway_at_ = start;
        stop_at_entry(start);
        return true;
    }
    // The instructions before it run; the slice ends after them (stepped, as any block that
    // does not fit the slice), and the next one starts at the unwritten code.
    set_limit(std::min(limit_, executed_ + b.runaway));
    return false;
}

void Cpu::forget_blocks() { blocks_.forget_all(block_); }

}  // namespace exboard
