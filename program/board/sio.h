// The first serial unit: polled use, transmit, and interrupt-driven receive.
#pragma once

#include "runtime/types.h"

constexpr u16 RX_BUF_SIZE = 101;
constexpr u16 TX_LINE_MAX = 80;  // sio_tx_line looks at no more than this many bytes

// Results narrower than 32 bits (the ready flag, a byte, a count) are returned zero-extended, so
// that EAX holds them whole for callers from outside the program (a test harness) as well.

extern "C" {

// ---- Polled use and transmit (interrupts of the unit off) ------------------------------------
void sio_init_polled();
// 1 when a received byte is waiting, else 0: one read of the line status.
u32 sio_rx_ready();
// One read of the receive buffer, waiting byte or not.
u32 sio_rx_byte();
// Waits for the transmit holding register to be free, then sends `c`.
void sio_tx_byte(u8 c);
// Sends `line` up to its first CR, then CR LF; looks at 80 bytes at most and sends a line
// with no CR among them without a line end. NUL is an ordinary byte here.
void sio_tx_line(const u8* line);

// ---- Interrupt-driven receive -----------------------------------------------------------------
// Received bytes in order of arrival since the last take. Written only by the handler.
extern volatile u8 rx_buf[RX_BUF_SIZE];
extern volatile u16 rx_count;
// Bytes that came while rx_buf was full; they were not kept. Stays at 0xFFFF once there.
extern volatile u16 rx_dropped;
// 1 until the first set-up has saved vector 0x0C in saved_sio_vector.
extern u16 sio_vector_unsaved;
extern far_ptr saved_sio_vector;

// Sets the unit up for receive interrupts and puts the handler on vector 0x0C; the vector
// found there is saved at the first call of the run only.
void sio_init_interrupt();
// Handler entry for vector 0x0C (the glue in runtime/isr_entry.S). Install it; never call it.
void sio_rx_isr();
// The handler's work, called by the glue.
void sio_rx_isr_body();
// Moves every byte received since the last take into dest (RX_BUF_SIZE bytes) as one step the
// handler cannot split; returns how many.
u32 sio_take_received(u8* dest);

// Line format and divisor, leaving the unit's interrupts off; the first steps of both set-ups,
// called with CPU interrupts disabled.
void sio_set_line_format();

}
