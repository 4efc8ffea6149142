// What the Unicorn library the build links (emulator/unicorn_page_locks.cpp) adds: it lets
// stores go (the first store into a page goes through Unicorn's checks, later ones are plain
// host stores, and the CPU finds code written over at the entry of the block,
// Cpu::lookup_block), and it calls the CPU around each translation (Cpu::guard_translation).
// These are weak: with another Unicorn (not Debian's 2.0.1) they are absent, every store is
// checked by Unicorn, and the translator's abort is caught as before.
#pragma once

#include <cstdint>

struct uc_struct;

extern "C" {
// Every store into the page holding `address` is checked by Unicorn from now on. True when
// stores into it may have been let go before (what was translated from it may be old).
[[gnu::weak]] bool exboard_unicorn_check_page(uc_struct* uc, std::uint64_t address);
// No page is let go from now on (a memory hook is on: code translated before it has no call
// of the hook in its fast path, so every store must take the slow one). True the first time.
[[gnu::weak]] bool exboard_unicorn_check_all_stores(uc_struct* uc);
// How many times a page was let go (for the tests).
[[gnu::weak]] unsigned exboard_unicorn_unchecked_pages(uc_struct* uc);
// Called before each translation with the linear address it starts at (before = true), and
// again after it (false), on the thread running the engine.
[[gnu::weak]] void exboard_unicorn_guard_translation(uc_struct* uc, void (*guard)(void*, std::uint64_t, bool),
                                                     void* context);
// Bytes of Unicorn's code buffer its translations have taken since the engine first ran (all
// but the latest translation's), flushes not taken back.
[[gnu::weak]] std::uint64_t exboard_unicorn_code_used(uc_struct* uc);
// A MOV to a debug register that Unicorn runs itself calls `write` (register 0-7, value)
// instead of Unicorn's own debug-register code, on the thread running the engine; the
// instruction then ends its block.
[[gnu::weak]] void exboard_unicorn_take_debug_registers(uc_struct* uc, void (*write)(void*, unsigned, std::uint32_t),
                                                        void* context);
// The engine is being closed: its record goes.
[[gnu::weak]] void exboard_unicorn_forget(uc_struct* uc);
}
