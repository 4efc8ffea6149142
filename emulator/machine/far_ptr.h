// A real-mode far pointer: segment and offset, as the interrupt vector table holds them.
#pragma once
#include <cstdint>

namespace exboard {

struct FarPtr {
    std::uint16_t segment = 0, offset = 0;
    bool operator==(const FarPtr& o) const { return segment == o.segment && offset == o.offset; }
    bool operator!=(const FarPtr& o) const { return !(*this == o); }
    std::uint32_t linear() const { return (static_cast<std::uint32_t>(segment) << 4) + offset; }
};

}  // namespace exboard
