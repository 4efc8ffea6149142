; Prints two lines, then counts in AX for ever: a program whose board is busy whenever it is
; looked at, with something received before it. Never a pure spin (AX changes each time
; round), so every instruction of it is run.
        org 100h

start:
        mov dx, banner
        mov ah, 09h
        int 21h
count:
        inc ax
        jmp count

banner: db "counting from now on", 13, 10, "until stopped", 13, 10, "$"
