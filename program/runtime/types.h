// Basic types of the 16-bit program. Written out here rather than taken from a compiler's
// headers: the program is freestanding and carries its own run-time layer.
#pragma once

using u8 = unsigned char;
using u16 = unsigned short;
using i16 = short;
using u32 = unsigned int;

static_assert(sizeof(u8) == 1 && sizeof(u16) == 2 && sizeof(i16) == 2 && sizeof(u32) == 4,
              "the -m16 data model is ILP32");

// A real-mode code address as the vector table holds it: offset in the low word, segment in
// the high word.
struct far_ptr {
    u16 offset;
    u16 segment;
};
static_assert(sizeof(far_ptr) == 4, "a vector-table entry is four bytes");
