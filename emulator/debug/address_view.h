// How the debugger shows addresses. In the program's segment (the default), an address A is
// the linear address PSP*16 + A, so the program's ELF symbols, which are offsets in that
// segment, match; the PC is IP while CS is the program's segment. In linear mode an address
// is the linear address itself. Either way, code and data outside the segment stay
// reachable: below it, they lie at addresses that wrap around 2^32 in segment mode.
#pragma once
#include <cstdint>

namespace exboard {

struct AddressView {
    bool linear = false;
    std::uint32_t segment_base = 0;   // the program's segment * 16

    std::uint32_t base() const { return linear ? 0 : segment_base; }
    // gdb's address -> linear (may lie beyond the 1 MiB: the caller checks).
    std::uint32_t to_linear(std::uint64_t address) const {
        return static_cast<std::uint32_t>(base() + address);
    }
    std::uint32_t from_linear(std::uint32_t linear_address) const { return linear_address - base(); }
};

}  // namespace exboard
