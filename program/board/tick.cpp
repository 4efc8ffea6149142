#include "board/tick.h"

extern "C" {

volatile i16 delay_counter;
volatile u16 tick_counter;

// Two increments and nothing more: the operating system's timer handler, which calls this
// vector, acknowledges the interrupt controller itself.
void tick_hook_body()
{
    delay_counter = static_cast<i16>(delay_counter + 1);
    tick_counter = static_cast<u16>(tick_counter + 1);
}

void delay_ticks(i16 n)
{
    delay_counter = 0;
    while (delay_counter <= n) {
    }
}

u32 tick_count()
{
    return tick_counter;
}

u32 ticks_elapsed(u16 since, u16 span)
{
    return static_cast<u16>(tick_counter - since) >= span ? 1 : 0;
}

}
