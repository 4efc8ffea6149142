// Real-mode addresses. An offset is 16 bits and wraps within its 64 KiB segment: the byte
// after FFFFh of a segment is its byte 0000h. The linear address is segment * 16 + offset;
// for the top segments that lies past the board's 1 MiB (up to 10FFEFh), where the board has
// no memory and nothing wraps round to address 0: whoever reads or writes there says so.
#pragma once
#include <cstdint>

namespace exboard {

constexpr std::uint32_t segment_base(std::uint16_t segment) { return static_cast<std::uint32_t>(segment) << 4; }

// The linear address of segment:offset, `delta` bytes on (the offset wrapping in the segment).
constexpr std::uint32_t real_linear(std::uint16_t segment, std::uint16_t offset, int delta = 0) {
    return segment_base(segment) + static_cast<std::uint16_t>(offset + delta);
}

// A far pointer, as the interrupt vector table holds them.
struct FarPtr {
    std::uint16_t segment = 0, offset = 0;
    bool operator==(const FarPtr& o) const { return segment == o.segment && offset == o.offset; }
    bool operator!=(const FarPtr& o) const { return !(*this == o); }
    std::uint32_t linear(int delta = 0) const { return real_linear(segment, offset, delta); }
};

}  // namespace exboard
