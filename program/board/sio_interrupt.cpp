#include "board/regs.h"
#include "board/sio.h"
#include "runtime/io.h"
#include "runtime/vectors.h"

extern "C" {

volatile u8 rx_buf[RX_BUF_SIZE];
volatile u16 rx_count;
volatile u16 rx_dropped;
u16 sio_vector_unsaved = 1;
far_ptr saved_sio_vector;

void sio_init_interrupt()
{
    cpu_disable_interrupts();
    sio_set_line_format();
    outb(SIO_IER, SIO_IER_RX_DATA);
    // A byte already waiting keeps the unit's interrupt line high, and an edge-triggered
    // controller would never see it rise; reading the buffer lowers it.
    inb(SIO_RBR);
    if (sio_vector_unsaved != 0) {
        sio_vector_unsaved = 0;
        saved_sio_vector = get_vector(SIO_VECTOR);
    }
    set_vector(SIO_VECTOR, far_ptr_to(sio_rx_isr));
    outb(PIC_MASK, inb(PIC_MASK) & static_cast<u8>(~PIC_MASK_IRQ4));
    outb(SIO_IER, SIO_IER_RX_DATA);
    inb(SIO_RBR);
    cpu_enable_interrupts();
}

// One byte per interrupt. A byte that finds the buffer full is counted and let go, so nothing
// is ever written past the buffer's end; the controller is acknowledged all the same.
void sio_rx_isr_body()
{
    u8 c = inb(SIO_RBR);
    u16 n = rx_count;
    if (n < RX_BUF_SIZE) {
        rx_buf[n] = c;
        rx_count = static_cast<u16>(n + 1);
    } else if (rx_dropped != 0xFFFF) {
        rx_dropped = static_cast<u16>(rx_dropped + 1);
    }
    outb(PIC_COMMAND, PIC_EOI);
}

// EXAM_BREAK_TAKE_CLI and EXAM_BREAK_VOLATILE_RX_COUNT put a known fault in, for builds that
// check the stress test catches it (never in EXAM.COM): the take left open to the handler, and
// the count read once before the cli, as a compiler may do with a word that is not volatile.
u32 sio_take_received(u8* dest)
{
#ifdef EXAM_BREAK_VOLATILE_RX_COUNT
    u16 n = rx_count;
#endif
#ifndef EXAM_BREAK_TAKE_CLI
    cpu_disable_interrupts();
#endif
#ifndef EXAM_BREAK_VOLATILE_RX_COUNT
    u16 n = rx_count;
#endif
    for (u16 i = 0; i < n; ++i) {
        dest[i] = rx_buf[i];
    }
    rx_count = 0;
#ifndef EXAM_BREAK_TAKE_CLI
    cpu_enable_interrupts();
#endif
    return n;
}

}
