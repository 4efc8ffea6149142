; The classic first DOS program: a '$'-terminated string through INT 21h function 09h.
        org 100h
        mov dx, msg
        mov ah, 09h
        int 21h
        mov ax, 4C00h
        int 21h
msg     db 'Hello, world!', 13, 10, '$'
