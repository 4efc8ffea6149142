; lowstack.com: runs with SP at 0004h of a stack segment of its own, so that the frame each
; INT 21h pushes wraps round the segment's end: IP at FFFEh, CS at 0000h, FLAGS at 0002h.
; It prints a line, then echoes each key until Esc and ends with the count of keys echoed.
        org 100h
        mov ax, cs
        add ax, 1000h
        mov ss, ax
        mov sp, 4
        mov dx, hello
        mov ah, 09h
        int 21h
        xor bx, bx
key:    mov ah, 07h
        int 21h                 ; 0115: where a run left waiting for a key is
        cmp al, 1Bh
        je done
        mov dl, al
        mov ah, 02h
        int 21h
        inc bx
        jmp key
done:   mov al, bl
        mov ah, 4Ch
        int 21h
hello   db 'low stack', 13, 10, '$'
