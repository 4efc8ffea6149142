; Reprograms counter 0 of the timer unit to 1 kHz (1250 pulses of its 1.25 MHz clock, mode 3),
; takes IRQ0 on a handler of its own and waits for 1000 ticks: one second. Then it puts NUVEK's
; rate (12500: 100 Hz) and vector back, prints "1000 ticks" and ends with status 0.
        org 100h

PIT_COUNTER0 equ 40h
PIT_CONTROL  equ 43h

start:
        mov ax, 3508h
        int 21h
        mov [old_tick], bx
        mov [old_tick + 2], es
        mov ax, 2508h
        mov dx, tick
        cli
        int 21h
        mov ax, 1250
        call set_rate
        sti
.wait:
        cmp word [ticks], 1000
        jb .wait
        cli
        mov ax, 12500
        call set_rate
        push ds
        lds dx, [old_tick]
        mov ax, 2508h
        int 21h
        pop ds
        sti
        mov ax, [ticks]
        call print_dec
        mov dx, ticks_text
        call print
        mov ax, 4C00h
        int 21h

set_rate:                       ; counter 0, LSB then MSB, mode 3, binary; the count in AX
        push ax
        mov al, 36h
        out PIT_CONTROL, al
        pop ax
        out PIT_COUNTER0, al
        mov al, ah
        out PIT_COUNTER0, al
        ret

tick:
        push ax
        inc word [cs:ticks]
        mov al, 20h
        out 20h, al
        pop ax
        iret

%include "print.inc"

ticks:      dw 0
old_tick:   dd 0
ticks_text: db " ticks", 13, 10, "$"
