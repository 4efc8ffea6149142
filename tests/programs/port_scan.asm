; Reads each of the 65,536 I/O ports once, then ends with status 0. Most have no device, and
; the board reports each of those.
        org 100h

start:
        xor dx, dx
.next:
        in al, dx
        inc dx
        jnz .next
        mov ax, 4C00h
        int 21h
