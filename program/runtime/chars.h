// Character classes, ASCII only: bytes 0x80-0xFF belong to no class, so EUC-KR bytes pass
// through every test and change unchanged.
#pragma once

#include "runtime/types.h"

inline bool is_lower(u8 c)
{
    return c >= 'a' && c <= 'z';
}

inline bool is_digit(u8 c)
{
    return c >= '0' && c <= '9';
}

// Raises 'a'-'z' by subtracting 0x20; every other byte is returned as it is.
inline u8 to_upper(u8 c)
{
    return is_lower(c) ? static_cast<u8>(c - 0x20) : c;
}
