// The operating system's services, each one INT 21h call. NUVEK is DOS-compatible, so these
// are the DOS functions of the same numbers. Called from the main flow only, never from an
// interrupt handler.
#pragma once

#include "runtime/types.h"

extern "C" {

// Function 0x0B: 0xFF when a console byte is waiting, 0 when none; nothing is consumed.
u8 dos_console_status();

// Function 0x07: waits for one console byte and returns it, without echo.
u8 dos_console_read();

// Function 0x35: stores the far address now on vector `number` in `*handler`.
void dos_get_vector(u8 number, far_ptr* handler);

// Function 0x25: points vector `number` at `handler`.
void dos_set_vector(u8 number, far_ptr handler);

// Function 0x40: writes `count` bytes from `bytes` to `handle`; returns what the system says
// it wrote.
u16 dos_write(u16 handle, const void* bytes, u16 count);

}
