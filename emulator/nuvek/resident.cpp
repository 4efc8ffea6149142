#include "nuvek/resident.h"

#include <cstring>

#include "nuvek/nuvek.h"

namespace exboard::resident {

namespace {
void put(std::vector<std::uint8_t>& img, std::uint16_t at, std::initializer_list<std::uint8_t> code) {
    std::memcpy(img.data() + at, code.begin(), code.size());
}
constexpr std::uint8_t lo(std::uint16_t v) { return static_cast<std::uint8_t>(v); }
constexpr std::uint8_t hi(std::uint16_t v) { return static_cast<std::uint8_t>(v >> 8); }
}  // namespace

std::vector<std::uint8_t> image() {
    std::vector<std::uint8_t> img(SIZE, 0);

    // Timer interrupt: the user tick first, then the end of interrupt, as DOS's INT 08 does.
    put(img, TIMER_HANDLER, {
        0xCD, 0x1C,        // int 1Ch
        0x50,              // push ax
        0xB0, 0x20,        // mov al, 20h
        0xE6, 0x20,        // out 20h, al
        0x58,              // pop ax
        0xCF,              // iret
    });
    put(img, USER_TICK, {0xCF});   // iret
    put(img, IRET_STUB, {0xCF});   // iret
    put(img, IRQ_EOI_STUB, {
        0x50, 0xB0, 0x20, 0xE6, 0x20, 0x58,  // push ax; mov al,20h; out 20h,al; pop ax
        0xCF,                                // iret
    });

    // Console receive: one byte from the serial unit into the ring; a full ring drops it.
    const std::uint16_t port = Nuvek::CONSOLE_PORT;
    put(img, CONSOLE_RX_HANDLER, {
        0x50,                                  // push ax
        0x53,                                  // push bx
        0x52,                                  // push dx
        0x1E,                                  // push ds
        0x8C, 0xC8,                            // mov ax, cs
        0x8E, 0xD8,                            // mov ds, ax
        0xBA, lo(port), hi(port),              // mov dx, 3F8h
        0xEC,                                  // in al, dx
        0x8B, 0x1E, lo(RING_TAIL), hi(RING_TAIL),        // mov bx, [tail]
        0x88, 0x87, lo(RING_BUFFER), hi(RING_BUFFER),    // mov [bx+buffer], al
        0x43,                                  // inc bx
        0x81, 0xE3, 0xFF, 0x00,                // and bx, 0FFh
        0x3B, 0x1E, lo(RING_HEAD), hi(RING_HEAD),        // cmp bx, [head]
        0x74, 0x04,                            // je full
        0x89, 0x1E, lo(RING_TAIL), hi(RING_TAIL),        // mov [tail], bx
        // full:
        0xB0, 0x20,                            // mov al, 20h
        0xE6, 0x20,                            // out 20h, al
        0x1F,                                  // pop ds
        0x5A,                                  // pop dx
        0x5B,                                  // pop bx
        0x58,                                  // pop ax
        0xCF,                                  // iret
    });

    // INT 21h: services run with interrupts on, as DOS's do; the gate passes to the host,
    // which may run it again while the service waits.
    put(img, DOS_ENTRY, {
        0xFB,                      // sti
        0xCD, Nuvek::GATE_DOS,     // int gate
        0xCF,                      // iret
    });
    put(img, EXIT_ENTRY, {
        0xCD, Nuvek::GATE_EXIT,    // int gate
        0xCF,                      // iret (not reached)
    });
    // Ctrl-C seen by a service: INT 23h with the caller's registers on the caller's stack,
    // carry clear; the gate after it sees how the handler came back (IRET or RETF, CF).
    put(img, BREAK_CALL, {
        0xF8,                          // clc
        0xCD, 0x23,                    // int 23h
        0xCD, Nuvek::GATE_BREAK_RETURN,  // int gate
        0xCF,                          // iret (not reached)
    });
    // The default Ctrl-C handler asks for the end of the program: RETF with carry set.
    put(img, DEFAULT_BREAK, {
        0xF9,                          // stc
        0xCB,                          // retf
    });
    // The default critical-error handler fails the call (no one to ask Abort, Retry, Fail).
    put(img, CRITICAL_ERROR, {
        0xB0, 0x03,                    // mov al, 3
        0xCF,                          // iret
    });
    return img;
}

const std::vector<Name>& names() {
    using K = Name::Kind;
    static const std::vector<Name> all = {
        {"nuvek_timer", TIMER_HANDLER, USER_TICK - TIMER_HANDLER, K::InterruptEntry},
        {"nuvek_user_tick", USER_TICK, 1, K::InterruptEntry},
        {"nuvek_iret", IRET_STUB, 1, K::InterruptEntry},
        {"nuvek_irq_eoi", IRQ_EOI_STUB, CONSOLE_RX_HANDLER - IRQ_EOI_STUB, K::InterruptEntry},
        {"nuvek_console_rx", CONSOLE_RX_HANDLER, DOS_ENTRY - CONSOLE_RX_HANDLER, K::InterruptEntry},
        {"nuvek_int21", DOS_ENTRY, EXIT_ENTRY - DOS_ENTRY, K::InterruptEntry},
        {"nuvek_int20", EXIT_ENTRY, BREAK_CALL - EXIT_ENTRY, K::InterruptEntry},
        // Entered by a jump from a service that saw Ctrl-C, not by an interrupt of its own.
        {"nuvek_break_call", BREAK_CALL, DEFAULT_BREAK - BREAK_CALL, K::Code},
        {"nuvek_int23", DEFAULT_BREAK, CRITICAL_ERROR - DEFAULT_BREAK, K::InterruptEntry},
        {"nuvek_int24", CRITICAL_ERROR, 3, K::InterruptEntry},
        {"nuvek_ring_head", RING_HEAD, 2, K::Data},
        {"nuvek_ring_tail", RING_TAIL, 2, K::Data},
        {"nuvek_ring_buffer", RING_BUFFER, SIZE - RING_BUFFER, K::Data},
    };
    return all;
}

}  // namespace exboard::resident
