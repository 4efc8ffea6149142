// The timer tick count and the delay built on it.
#pragma once

#include "runtime/types.h"

extern "C" {

// Written by the tick hook, so read from memory at every use.
extern volatile i16 delay_counter;  // zeroed by each delay
extern volatile u16 tick_counter;   // never reset; wraps

// Handler entry for vector 0x1C (the glue in runtime/isr_entry.S). Install it; never call it.
void tick_hook();
// The hook's work, called by the glue.
void tick_hook_body();

// Returns on the (n + 1)-th tick after the call; at once when n < 0. Busy-waits.
void delay_ticks(i16 n);
// The results below are 16-bit values returned zero-extended, so that EAX holds them whole
// for callers from outside the program (a test harness) as well.
u32 tick_count();
// 1 when at least `span` ticks have come since the count stood at `since`, else 0; safe
// across the count's wrap.
u32 ticks_elapsed(u16 since, u16 span);

}
