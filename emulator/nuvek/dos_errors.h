// DOS's error codes, as INT 21h returns them in AX with the carry set.
#pragma once
#include <cstdint>

namespace exboard::dos_error {

constexpr std::uint16_t INVALID_FUNCTION = 0x01;
constexpr std::uint16_t ACCESS_DENIED = 0x05;
constexpr std::uint16_t INVALID_HANDLE = 0x06;
constexpr std::uint16_t ARENA_TRASHED = 0x07;       // the memory control blocks are destroyed
constexpr std::uint16_t NOT_ENOUGH_MEMORY = 0x08;
constexpr std::uint16_t INVALID_BLOCK = 0x09;       // ES does not name a memory block

}  // namespace exboard::dos_error
