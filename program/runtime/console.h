// Console input and formatted console output.
#pragma once

#include "os/nuvek.h"
#include "runtime/types.h"

// Formatted output on standard output (handle 1). Knows "%c", "%s" and "%%"; any other
// character, and a conversion it does not know, is written as it stands. Each LF goes out as
// CR LF, as text-mode output does. Nothing is kept back: the text has reached the operating
// system when the call returns. Returns the number of bytes of the formatted text, counting
// each LF once.
extern "C" [[gnu::format(printf, 1, 2)]] int printf(const char* format, ...);

// Non-zero when a console byte is waiting.
inline int kbhit()
{
    return dos_console_status() != 0;
}

// One console byte, waited for, not echoed.
inline u8 getch()
{
    return dos_console_read();
}
