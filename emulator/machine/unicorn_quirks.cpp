#include "machine/unicorn_quirks.h"

namespace exboard::unicorn_quirks {

namespace {
constexpr int OPCODE_INT = 0xCD, OPCODE_INT3 = 0xCC, OPCODE_INTO = 0xCE;
constexpr std::uint32_t VECTOR_INVALID_OPCODE = 6, VECTOR_BREAKPOINT = 3, VECTOR_OVERFLOW = 4;
}  // namespace

bool aborts_translator(const std::uint8_t* code, std::size_t size) {
    if (size < 2 || code[0] != 0xFF || (code[1] >> 6) != 3) return false;   // FF with a register operand
    const unsigned reg = (code[1] >> 3) & 7;
    return reg == 3 || reg == 5;   // /3 far CALL, /5 far JMP
}

std::optional<std::size_t> find_untranslatable(const std::uint8_t* code, std::size_t size) {
    for (std::size_t i = 0; i + 1 < size; ++i)
        if (aborts_translator(code + i, size - i)) return i;
    return std::nullopt;
}

bool int6_reported_invalid(std::uint8_t first, std::uint8_t second) {
    return first == OPCODE_INT && second == VECTOR_INVALID_OPCODE;
}

bool software_interrupt(std::uint32_t vector, int before1, int before2) {
    const bool int_n = before2 == OPCODE_INT && before1 == static_cast<int>(vector);
    if (vector == VECTOR_BREAKPOINT) return before1 == OPCODE_INT3;
    if (vector == VECTOR_OVERFLOW) return before1 == OPCODE_INTO || int_n;
    return int_n;
}

}  // namespace exboard::unicorn_quirks
