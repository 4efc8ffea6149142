; A clock on the tick while a line is typed: the INT 1Ch handler writes '.' with 02h every
; tenth tick, even while the main flow waits inside 0Ah for the line. The line comes back
; whole between brackets; the status is its length.
        org 100h
        mov ax, 351Ch
        int 21h
        mov [old_tick], bx
        mov [old_tick + 2], es
        mov dx, tick
        mov ax, 251Ch
        int 21h
        mov dx, buffer
        mov ah, 0Ah
        int 21h
        push ds
        lds dx, [old_tick]
        mov ax, 251Ch
        int 21h
        pop ds
        mov dl, '['
        mov ah, 02h
        int 21h
        mov bx, 1
        xor ch, ch
        mov cl, [buffer + 1]
        mov dx, buffer + 2
        mov ah, 40h
        int 21h
        mov dl, ']'
        mov ah, 02h
        int 21h
        mov al, [buffer + 1]
        mov ah, 4Ch
        int 21h

tick:   push ax
        push dx
        dec byte [cs:countdown]
        jnz .done
        mov byte [cs:countdown], 10
        mov dl, '.'
        mov ah, 02h
        int 21h
.done:  pop dx
        pop ax
        iret

countdown db 10
old_tick  dd 0
buffer    db 20, 0
          times 20 db 0
