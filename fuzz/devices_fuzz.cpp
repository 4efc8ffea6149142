// Register-level sequences to the 8259A and the 16450, three bytes an operation, with what
// the datasheets promise checked after each one:
//   PIC:  a request in service is not also pending unless its line rose again after it was
//         acknowledged (edge mode); an acknowledge gives the vector of the request it reports.
//   UART: LSR agrees with the receiver and the transmitter: DR is set while a byte waits
//         unread, OE once a byte came on a waiting one (until LSR is read), THRE while THR is
//         empty, TEMT when the shift register is empty too; the interrupt output follows IIR.
#include <cstdint>
#include <cstdlib>

#include "devices/pic8259.h"
#include "devices/uart16450.h"
#include "machine/scheduler.h"

using namespace exboard;

namespace {

void check(bool ok) {
    if (!ok) std::abort();
}

void fuzz_pic(const std::uint8_t* data, std::size_t size) {
    Pic8259 pic;
    bool edge_since_ack[8] = {};
    bool level[8] = {};
    bool poll_armed = false;
    auto acknowledged = [&](int irq) { edge_since_ack[irq] = false; };
    for (std::size_t i = 0; i + 3 <= size; i += 3) {
        const std::uint8_t op = data[i] % 4, a = data[i + 1], b = data[i + 2];
        switch (op) {
            case 0:
                if ((a & 1) == 0 && (b & Pic8259::ICW1_INIT)) {
                    for (bool& e : edge_since_ack) e = true;   // ICW1 clears ISR and IRR
                    poll_armed = false;
                } else if ((a & 1) == 0 && (b & Pic8259::OCW3_SELECT)) {
                    poll_armed = (b & Pic8259::OCW3_POLL) != 0;
                }
                pic.write(a & 1, b, Origin::Program);
                break;
            case 1: {
                const bool was_poll = poll_armed && (a & 1) == 0;
                const std::uint8_t v = pic.read(a & 1);
                if ((a & 1) == 0) poll_armed = false;
                if (was_poll && (v & Pic8259::POLL_INTERRUPT)) acknowledged(v & 7);
                break;
            }
            case 2: {
                const int irq = a & 7;
                const bool high = b & 1;
                if (high && !level[irq]) edge_since_ack[irq] = true;
                level[irq] = high;
                pic.set_irq(irq, high);
                break;
            }
            case 3:
                if (pic.interrupt_pending()) {
                    const std::uint8_t irr_before = pic.irr();
                    const std::uint8_t vector = pic.acknowledge();
                    const int irq = vector - pic.vector_base();
                    check(irq >= 0 && irq < 8);
                    check(irr_before & (1u << irq));                       // it was requested
                    check(!(pic.imr() & (1u << irq)) || pic.special_mask());   // and let through
                    if (!pic.auto_eoi()) check(pic.isr() & (1u << irq));
                    acknowledged(irq);
                }
                break;
        }
        if (!pic.level_triggered() && !pic.initialising())
            for (int irq = 0; irq < 8; ++irq)
                if ((pic.isr() & pic.irr() & (1u << irq))) check(edge_since_ack[irq]);
    }
}

void fuzz_uart(const std::uint8_t* data, std::size_t size) {
    Scheduler sched;
    const TimeConfig time;
    bool line = false;
    Uart16450 uart(sched, time, [&](bool level) { line = level; });
    // The model, from what is done to the part and what comes out of it.
    bool dr = false, oe = false, thr_full = false, busy = false, model_valid = true;
    uart.on_transmit = [&](std::uint8_t, Origin) {
        if (thr_full) thr_full = false;   // the waiting byte follows at once
        else busy = false;
    };
    auto received = [&] {
        if (uart.mcr() & Uart16450::MCR_LOOP) return;   // cut off from the line
        if (dr) oe = true;
        dr = true;
    };
    for (std::size_t i = 0; i + 3 <= size; i += 3) {
        const std::uint8_t op = data[i] % 6, a = data[i + 1], b = data[i + 2];
        const bool dlab = uart.lcr() & Uart16450::LCR_DLAB;
        switch (op) {
            case 0: {
                const std::uint16_t reg = a & 7;
                if (reg == Uart16450::THR && !dlab) {
                    if (busy) thr_full = true;
                    else busy = true;
                }
                uart.write(reg, b, Origin::Program);
                if (uart.mcr() & Uart16450::MCR_LOOP) model_valid = false;   // bytes loop back unseen
                break;
            }
            case 1: {
                const std::uint16_t reg = a & 7;
                const std::uint8_t v = uart.read(reg);
                if (reg == Uart16450::RBR && !dlab) dr = false;
                if (reg == Uart16450::LSR) {
                    if (model_valid) check(((v & Uart16450::LSR_OE) != 0) == oe);
                    oe = false;
                }
                break;
            }
            case 2: received(); uart.rx_frame_complete(b); break;
            case 3: received(); uart.rx_bad_frame(b, a); break;
            case 4: received(); uart.rx_break(); break;
            case 5: sched.advance_to(sched.now() + ((static_cast<vtime>(a) << 8) | b) * 16); break;
        }
        const std::uint8_t lsr = uart.lsr();
        check(line == uart.irq_level());
        check(uart.irq_level() == (uart.iir() != Uart16450::IIR_NO_INT));
        check(((lsr & Uart16450::LSR_TEMT) != 0) == ((lsr & Uart16450::LSR_THRE) && !uart.transmitter_busy()));
        if (model_valid) {
            check(((lsr & Uart16450::LSR_DR) != 0) == dr);
            check(((lsr & Uart16450::LSR_OE) != 0) == oe);
            check(((lsr & Uart16450::LSR_THRE) != 0) == !thr_full);
            check(uart.transmitter_busy() == busy);
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1 || size > 3000) return 0;
    if (data[0] & 1) fuzz_pic(data + 1, size - 1);
    else fuzz_uart(data + 1, size - 1);
    return 0;
}
