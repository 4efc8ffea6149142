; Runs 60,000 zero bytes of its own image (add [bx+si], al, storing zeroes far off) in a loop,
; for ever. Each time an interrupt or a slice leaves it somewhere in them, Unicorn translates
; hundreds of these memory instructions anew from there: its code buffer fills without end
; unless the program is stopped.
        org 100h
        mov ax, cs
        add ax, 1000h
        mov ds, ax              ; the stores go to a segment of their own
        xor bx, bx
        xor si, si
        xor ax, ax
again:
        times 60000 db 0
        jmp again
