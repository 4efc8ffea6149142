#include "board/ports.h"

#include "board/regs.h"
#include "runtime/io.h"

extern "C" {

u8 port1_dir_shadow;
u8 port3_latch_shadow;

// Interrupts are left as they are: nothing here is shared with a handler.
void board_init()
{
    outb(P1CFG, P1CFG_VALUE);
    port1_dir_shadow = P1DIR_VALUE;
    outb(P1DIR, port1_dir_shadow);
    outb(P2DIR, P2DIR_VALUE);
    outb(P3CFG, P3CFG_VALUE);
    outb(P3DIR, P3DIR_VALUE);
    port3_latch_shadow = P3LTC_VALUE;
    outb(P3LTC, port3_latch_shadow);
}

void led_toggle()
{
    port3_latch_shadow ^= LED_BIT;
    outb(P3LTC, port3_latch_shadow);
}

}
