; Fills the segment at 9000h with IN AL,DX (EC) and a far jump back to its start, and jumps
; there: 65,531 port instructions, one after another, round and round for ever. (IP does not
; run on past FFFFh: a 386 in real mode faults there, at the segment's limit.)
        org 100h

start:
        mov ax, 9000h
        mov es, ax
        xor di, di
        mov cx, 10000h - 5
        mov al, 0ECh
        rep stosb
        mov al, 0EAh        ; jmp 9000h:0000h in the segment's last five bytes
        stosb
        xor ax, ax
        stosw
        mov ax, 9000h
        stosw
        xor dx, dx
        cli                 ; nothing but the sweep runs
        jmp 9000h:0000h
