// The instruction at a place in guest memory, as a person reads it, for reports (a fault's,
// say): capstone's reading of it in 16-bit mode, with its bytes.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

namespace exboard {

// "ud2 (0F 0B)", "rep stosw word ptr es:[di], ax (F3 AB)"; for bytes that start no
// instruction, "FF FF 3A 91 (no instruction)". `ip` is where the bytes are, for operands
// relative to it. Empty when `size` is 0.
std::string describe_instruction(const std::uint8_t* code, std::size_t size, std::uint16_t ip);

}  // namespace exboard
