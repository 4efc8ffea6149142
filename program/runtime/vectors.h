// Reading and setting interrupt vectors through the operating system.
#pragma once

#include "os/nuvek.h"
#include "runtime/types.h"

inline far_ptr get_vector(u8 number)
{
    far_ptr handler;
    dos_get_vector(number, &handler);
    return handler;
}

inline void set_vector(u8 number, far_ptr handler)
{
    dos_set_vector(number, handler);
}

// The far address of an entry point of this program: its offset in our one segment, and
// that segment, which CS holds.
inline far_ptr far_ptr_to(void (*entry)())
{
    u16 segment;
    asm("mov %%cs, %w0" : "=r"(segment));
    return far_ptr{static_cast<u16>(reinterpret_cast<u32>(entry)), segment};
}
