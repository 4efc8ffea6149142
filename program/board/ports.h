// Port set-up and the LED.
#pragma once

#include "runtime/types.h"

extern "C" {

// The value written to the port 1 direction register.
extern u8 port1_dir_shadow;
// The program's copy of the port 3 output latch; the latch is written from it, never read.
extern u8 port3_latch_shadow;

// Puts the I/O ports in the state the experiments expect. Once, before anything else.
void board_init();
// Flips the LED.
void led_toggle();

}
