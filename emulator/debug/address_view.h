// How the debugger shows addresses.
//
// In the program's view (the default), an address A below 1 MiB is the linear address
// BASE + A, BASE being the program's segment * 16 (the PSP's for a .COM, the load segment's
// for an .EXE), so the program's ELF symbols, which count from there, match: for a .COM the
// PC is IP while CS is the program's segment. What lies below the program (the vector table,
// NUVEK, the environment, an .EXE's PSP) shows at 1 MiB plus its linear address, as a real-mode
// address past 1 MiB wraps back to the bottom on an 8086: NUVEK's 0070:0060 is 0x100760. No
// address is ever a negative offset wrapped round 2^32.
//
// In the linear view an address is the linear address itself.
#pragma once
#include <cstdint>

namespace exboard {

struct AddressView {
    bool linear = false;
    std::uint32_t segment_base = 0;   // the program's segment * 16

    // Where the program's view shows what lies below the program: LOW_WINDOW + linear.
    static constexpr std::uint32_t LOW_WINDOW = 0x100000;
    // A gdb address that reaches no memory (the caller refuses anything from 1 MiB on).
    static constexpr std::uint32_t NOWHERE = 0xFFFFFFFFu;

    std::uint32_t base() const { return linear ? 0 : segment_base; }
    // gdb's address -> linear (may lie beyond the 1 MiB: the caller checks).
    std::uint32_t to_linear(std::uint64_t address) const {
        if (linear) return address > NOWHERE ? NOWHERE : static_cast<std::uint32_t>(address);
        if (address >= LOW_WINDOW) {
            // Only what lies below the program is shown there.
            return address - LOW_WINDOW < segment_base ? static_cast<std::uint32_t>(address - LOW_WINDOW) : NOWHERE;
        }
        return static_cast<std::uint32_t>(segment_base + address);
    }
    std::uint32_t from_linear(std::uint32_t linear_address) const {
        if (linear) return linear_address;
        return linear_address >= segment_base ? linear_address - segment_base : LOW_WINDOW + linear_address;
    }
};

}  // namespace exboard
