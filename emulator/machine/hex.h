// Numbers in hex as exboard shows them to people (faults, the trace, the monitor, the status
// line, NUVEK's notes): upper-case digits, zero-padded, no prefix or suffix (callers add the
// 0x or h their text uses). gdb's wire format, lower-case and little-endian, is its own.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

namespace exboard {

// `value` in at least `digits` digits, more when it needs them: hex(0x1C, 2) is "1C",
// hex(0x12345, 4) is "12345".
std::string hex(std::uint32_t value, int digits);

// A segment and an offset, four digits each: "0100:001C".
std::string hex_far(std::uint16_t segment, std::uint16_t offset);

// Bytes as two digits each, one space between: "0F 0B".
std::string hex_bytes(const std::uint8_t* data, std::size_t size);

}  // namespace exboard
