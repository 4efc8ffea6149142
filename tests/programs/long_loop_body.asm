; A loop whose body is one straight run of 4,000 instructions, run 4,000 times (about 3.2 s of
; virtual time), then "L" and exit. The timer's interrupts and the slices leave it at ever
; new places in the body, each of which Unicorn translates anew from there: a correct
; program all the same, which must run to its end.
        org 100h
        mov dx, 40
outer:  mov cx, 100
body:
%rep 4000
        nop
%endrep
        dec cx
        jnz body                ; near: the body is too long for LOOP's short jump
        dec dx
        jnz outer
        mov ah, 2
        mov dl, 'L'
        int 21h
        mov ax, 4C00h
        int 21h
