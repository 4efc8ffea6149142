/*
 * Builds upper-case hex text from numbers and raw bytes through one shared digit table.
 */
#include "machine/hex.h"

namespace exboard {

namespace {
constexpr char DIGITS[] = "0123456789ABCDEF";
}

std::string hex(std::uint32_t value, int digits) {
    std::string s;
    // Lowest digit comes first, so each goes in front; testing last makes 0 yield "0".
    do {
        s.insert(s.begin(), DIGITS[value & 0xF]);
        value >>= 4;
    } while (value != 0);
    // The size test keeps the unsigned subtraction from wrapping; 0x1C with 4 digits gains two
    // zeros.
    if (digits > 0 && s.size() < static_cast<std::size_t>(digits)) s.insert(0, static_cast<std::size_t>(digits) - s.size(), '0');
    return s;
}

std::string hex_far(std::uint16_t segment, std::uint16_t offset) { return hex(segment, 4) + ":" + hex(offset, 4); }

std::string hex_bytes(const std::uint8_t* data, std::size_t size) {
    std::string s;
    s.reserve(size * 3);
    for (std::size_t i = 0; i < size; ++i) {
        if (i) s.push_back(' ');
        s.push_back(DIGITS[data[i] >> 4]);
        s.push_back(DIGITS[data[i] & 0xF]);
    }
    return s;
}

}  // namespace exboard
