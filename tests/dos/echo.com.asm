; An echo loop: each key read with INT 21h function 01h (which echoes it), Enter followed by
; a line feed through 02h, Esc ends the program with the number of other keys as its status.
        org 100h
        xor si, si
next:   mov ah, 01h
        int 21h
        cmp al, 27
        je done
        inc si
        cmp al, 13
        jne next
        mov dl, 10
        mov ah, 02h
        int 21h
        jmp next
done:   mov ax, si
        mov ah, 4Ch
        int 21h
