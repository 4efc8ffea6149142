#include "board/regs.h"
#include "board/sio.h"
#include "runtime/io.h"

extern "C" {

void sio_set_line_format()
{
    outb(SIO_IER, SIO_IER_NONE);
    outb(SIO_LCR, SIO_LCR_DLAB);
    // One 16-bit write sets both divisor latch bytes: 13 low, 0 high.
    outw(SIO_DLL, SIO_DIVISOR);
    outb(SIO_LCR, SIO_LCR_8N1);
}

void sio_init_polled()
{
    cpu_disable_interrupts();
    sio_set_line_format();
    outb(SIO_IER, SIO_IER_NONE);
    cpu_enable_interrupts();
}

u32 sio_rx_ready()
{
    return (inb(SIO_LSR) & SIO_LSR_DR) != 0 ? 1 : 0;
}

u32 sio_rx_byte()
{
    return inb(SIO_RBR);
}

void sio_tx_byte(u8 c)
{
    while ((inb(SIO_LSR) & SIO_LSR_THRE) == 0) {
    }
    outb(SIO_THR, c);
}

void sio_tx_line(const u8* line)
{
    for (u16 k = 0; k < TX_LINE_MAX; ++k) {
        if (line[k] == CR) {
            sio_tx_byte(CR);
            sio_tx_byte(LF);
            return;
        }
        sio_tx_byte(line[k]);
    }
}

}
