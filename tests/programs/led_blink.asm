; Makes P3.6 (the LED) an output and toggles it as fast as the CPU can, for ever: two latch
; writes an iteration.
        org 100h

P3LTC   equ 0F872h
P3DIR   equ 0F874h

start:
        mov dx, P3DIR
        mov al, 0BFh        ; P3.6 an output, the rest inputs
        out dx, al
        mov dx, P3LTC
again:
        mov al, 0FFh        ; lit
        out dx, al
        mov al, 0BFh        ; dark
        out dx, al
        jmp again
