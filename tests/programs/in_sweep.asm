; Fills the segment at 9000h with IN AL,DX (EC) and jumps there: 65,536 port instructions, one
; after another, round and round for ever.
        org 100h

start:
        mov ax, 9000h
        mov es, ax
        xor di, di
        mov cx, 0FFFFh
        mov al, 0ECh
        rep stosb
        stosb               ; the last byte of the segment too
        xor dx, dx
        cli                 ; nothing but the sweep runs
        jmp 9000h:0000h
