; A loop of more blocks than the CPU keeps decoded (4,200 short jumps, each a block of its
; own), run 200 times, then "M" and exit: the table of blocks fills and is forgotten every time
; round. A correct program, which must run to its end.
        org 100h
        mov cx, 200
again:
%rep 4200
        jmp short $+2
%endrep
        dec cx
        jz done
        jmp again
done:   mov ah, 2
        mov dl, 'M'
        int 21h
        mov ax, 4C00h
        int 21h
